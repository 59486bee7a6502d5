#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mra::common::windows {

// A source of entries in the Application event log, registered with the log while the object
// lives. An entry names its message in the program's message table (event_messages.h) and
// carries only the texts of its inserts: Event Viewer finds the words through the source's
// registration, which `install` makes.
class EventReporter {
 public:
  // Writing is best effort: a source the log refuses takes the entries and keeps nothing.
  explicit EventReporter(const std::string& source);
  ~EventReporter();
  EventReporter(const EventReporter&) = delete;
  EventReporter& operator=(const EventReporter&) = delete;

  // One entry: its type (EVENTLOG_ERROR_TYPE, _WARNING_, _INFORMATION_), category and event ID,
  // and its inserts in UTF-8, %1 first. False when the log did not take it.
  bool report(std::uint16_t type, std::uint16_t category, std::uint32_t id,
              const std::vector<std::string>& inserts);

 private:
  void* handle_;
};

}  // namespace mra::common::windows
