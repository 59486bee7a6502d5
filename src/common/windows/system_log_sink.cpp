#include "common/system_log_sink.h"

#include <windows.h>

#include <spdlog/sinks/win_eventlog_sink.h>

namespace mra::log {

std::shared_ptr<spdlog::sinks::sink> make_system_log_sink(const std::string& ident, int /*facility*/) {
  return std::make_shared<spdlog::sinks::win_eventlog_sink_mt>(ident.empty() ? "movraradioagent" : ident);
}

}  // namespace mra::log
