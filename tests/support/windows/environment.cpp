/*
 * Reads and changes environment variables through the Windows C runtime.
 */
#include "environment.h"

#include <cstdlib>
#include <ctime>

namespace mra::testing {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// An empty value removes the variable here too, so get_env() then gives nullopt, not an empty
// text.
void set_env(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }

// An empty value removes the variable.
void unset_env(const char* name) { ::_putenv_s(name, ""); }

void reread_time_zone() { ::_tzset(); }

}  // namespace mra::testing
