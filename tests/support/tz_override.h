#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace mra::testing {

// Sets TZ for the life of the object, so a test reads local dates in a zone of its choice.
// Made and ended on the test's own thread while no other thread reads the environment, so the
// environment calls that are not thread-safe are safe here.
class TzOverride {
 public:
  explicit TzOverride(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;  // NOLINT(concurrency-mt-unsafe)
    ::setenv("TZ", tz, 1);                                     // NOLINT(concurrency-mt-unsafe)
  }
  ~TzOverride() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
      ::unsetenv("TZ");  // NOLINT(concurrency-mt-unsafe)
    }
  }
  TzOverride(const TzOverride&) = delete;
  TzOverride& operator=(const TzOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace mra::testing
