/*
 * Builds a mutex-guarded spdlog syslog sink that adds the process ID and applies the logger's
 * pattern.
 */
#include "common/system_log_sink.h"

#include <syslog.h>

#include <spdlog/sinks/syslog_sink.h>

namespace mra::log {

std::shared_ptr<spdlog::sinks::sink> make_system_log_sink(const std::string& ident, int facility) {
  return std::make_shared<spdlog::sinks::syslog_sink_mt>(ident, LOG_PID, facility, true);
}

}  // namespace mra::log
