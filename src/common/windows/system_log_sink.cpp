#include "common/system_log_sink.h"

#include <windows.h>

#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "common/windows/event_messages.h"
#include "common/windows/event_reporter.h"

namespace mra::log {

namespace {

// A record's entry: the event type Event Viewer shows as its level, and the ID of its level.
struct LevelEntry {
  WORD type;
  DWORD id;
};

LevelEntry entry_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return {EVENTLOG_INFORMATION_TYPE, MRA_MSG_LOG_DEBUG};
    case spdlog::level::info:
      return {EVENTLOG_INFORMATION_TYPE, MRA_MSG_LOG_INFO};
    case spdlog::level::warn:
      return {EVENTLOG_WARNING_TYPE, MRA_MSG_LOG_WARNING};
    case spdlog::level::err:
      return {EVENTLOG_ERROR_TYPE, MRA_MSG_LOG_ERROR};
    default:
      return {EVENTLOG_ERROR_TYPE, MRA_MSG_LOG_CRITICAL};
  }
}

// The logging configuration's event-log handler: each record, formatted, as the one insert of
// its level's message, in the "Agent log" category.
class EventLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit EventLogSink(const std::string& source) : reporter_(source) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string text(formatted.data(), formatted.size());
    // The formatter ends each record with a line end; an entry is not a line of a file.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const LevelEntry entry = entry_of(msg.level);
    reporter_.report(entry.type, MRA_CATEGORY_LOG, entry.id, {text});
  }
  void flush_() override {}

 private:
  common::windows::EventReporter reporter_;
};

}  // namespace

std::shared_ptr<spdlog::sinks::sink> make_system_log_sink(const std::string& ident, int /*facility*/) {
  return std::make_shared<EventLogSink>(ident.empty() ? "movraradioagent" : ident);
}

}  // namespace mra::log
