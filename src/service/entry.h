#pragma once

#include <string>
#include <vector>

namespace mra::service {

// The command line's help, in the platform's words (the service manager differs).
extern const char* const USAGE;

// The program: decides the mode from the first argument and runs it. Service and console
// mode end the process themselves; the other commands return their exit status.
int run_program(const std::vector<std::string>& args);

}  // namespace mra::service
