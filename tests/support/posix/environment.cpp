#include "environment.h"

#include <cstdlib>
#include <ctime>

namespace mra::testing {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): see the header
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void set_env(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): see the header
}

void unset_env(const char* name) {
  ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): see the header
}

void reread_time_zone() { ::tzset(); }

}  // namespace mra::testing
