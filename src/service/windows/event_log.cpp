/*
 * Passes event log entries, field by field, to a reporter made for one source name; callers own
 * the log they get and see only its interface.
 */
#include "service/windows/event_log.h"

#include "common/windows/event_reporter.h"

namespace mra::service::windows {

namespace {

class ApplicationLog final : public EventLog {
 public:
  explicit ApplicationLog(const std::string& source) : reporter_(source) {}

  void write(const EventEntry& entry) override {
    reporter_.report(entry.type, entry.category, entry.id, entry.inserts);
  }

 private:
  common::windows::EventReporter reporter_;
};

}  // namespace

std::unique_ptr<EventLog> open_event_log(const std::string& source) {
  return std::make_unique<ApplicationLog>(source);
}

}  // namespace mra::service::windows
