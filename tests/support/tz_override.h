#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace mra::testing {

// Sets TZ for the life of the object, so a test reads local dates in a zone of its choice.
class TzOverride {
 public:
  explicit TzOverride(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~TzOverride() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  TzOverride(const TzOverride&) = delete;
  TzOverride& operator=(const TzOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace mra::testing
