#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace mra::service::windows {

// One entry of the agent's source in the Application log: its event type (EVENTLOG_*_TYPE), its
// category and event ID from the message table (common/windows/event_messages.h), and the texts
// of its inserts, %1 first.
struct EventEntry {
  std::uint16_t type = 0;
  std::uint16_t category = 0;
  std::uint32_t id = 0;
  std::vector<std::string> inserts;

  bool operator==(const EventEntry&) const = default;
};

// The Windows event log, as the service host writes to it.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void write(const EventEntry& entry) = 0;
};

// The Application log with `source` as the entries' source. Writing is best effort: a log
// that cannot be opened takes the entries and keeps nothing.
std::unique_ptr<EventLog> open_event_log(const std::string& source);

}  // namespace mra::service::windows
