#pragma once

#include <concepts>
#include <utility>

#include "common/clock.h"
#include "common/time_text.h"

namespace mra::agent {

// A value and the UTC time it last changed. A new marker holds its first value (true for a
// boolean marker) and the time of its creation. Not thread-safe: the connection monitor uses
// its marker on the host thread alone.
template <typename T = bool>
class value_marker {
 public:
  // The pair send() answers with.
  struct Reading {
    T value;
    common::UtcTime changed_at;
  };

  value_marker()
    requires std::same_as<T, bool>
      : value_marker(true) {}
  explicit value_marker(T initial) : value_(std::move(initial)), changed_at_(common::clock().now()) {}

  // Holds `new_value`; "changed_at" moves to now only when it differs from the held value.
  Reading send(T new_value) {
    if (!(new_value == value_)) changed_at_ = common::clock().now();
    value_ = std::move(new_value);
    return {value_, changed_at_};
  }

  const T& value() const { return value_; }
  common::UtcTime changed_at() const { return changed_at_; }

 private:
  T value_;
  common::UtcTime changed_at_;
};

}  // namespace mra::agent
