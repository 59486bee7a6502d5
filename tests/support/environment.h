#pragma once

#include <optional>
#include <string>

// The process's environment for tests, the same on every system. Not thread-safe: a test
// changes it on its own thread while no other thread reads it.
namespace mra::testing {

std::optional<std::string> get_env(const char* name);
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);
// Makes the C library read TZ again.
void reread_time_zone();

}  // namespace mra::testing
