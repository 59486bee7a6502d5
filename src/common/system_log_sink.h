#pragma once

#include <memory>
#include <string>

#include <spdlog/sinks/sink.h>

namespace mra::log {

// The system's own log as a sink: syslog on POSIX (with `facility`, an RFC 5424 facility code
// shifted left by three as syslog takes it), the application event log on Windows (`ident` its
// source, "movraradioagent" when empty; the facility means nothing there).
std::shared_ptr<spdlog::sinks::sink> make_system_log_sink(const std::string& ident, int facility);

}  // namespace mra::log
