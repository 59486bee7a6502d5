#pragma once

#include <string>
#include <vector>

namespace mra::service {

inline constexpr const char* USAGE =
    "usage: movra-radio-agent [COMMAND]\n"
    "  (no command)  run as the systemd service (started by systemd)\n"
    "  console       run in this console; Ctrl+C twice within 10 s stops it\n"
    "  check         check settings.ini, its logging sections and the SDK modules; connects nowhere\n"
    "  install       write the systemd unit for this program directory (root)\n"
    "  remove        stop, disable and delete the systemd unit (root)\n"
    "  start | stop | restart   control the installed service (root)\n"
    "  status        show the service's state\n"
    "  version       print the version (also --version)\n";

// The program: decides the mode from the first argument and runs it. Service and console
// mode end the process themselves; the other commands return their exit status.
int run_program(const std::vector<std::string>& args);

}  // namespace mra::service
