#pragma once

#include <optional>
#include <string>

#include "environment.h"

namespace mra::testing {

// Sets TZ for the life of the object, so a test reads local dates in a zone of its choice.
// Made and ended on the test's own thread while no other thread reads the environment.
class TzOverride {
 public:
  explicit TzOverride(const char* tz) : previous_(get_env("TZ")) {
    set_env("TZ", tz);
    reread_time_zone();
  }
  ~TzOverride() {
    if (previous_) {
      set_env("TZ", *previous_);
    } else {
      unset_env("TZ");
    }
    reread_time_zone();
  }
  TzOverride(const TzOverride&) = delete;
  TzOverride& operator=(const TzOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace mra::testing
