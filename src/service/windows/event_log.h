#pragma once

#include <memory>
#include <string>

namespace mra::service::windows {

// The Windows event log, as the service host writes to it: an entry of the Application log
// under the service's name.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual void information(const std::string& text) = 0;
  virtual void error(const std::string& text) = 0;
};

// The Application log with `source` as the entries' source. Writing is best effort: a log
// that cannot be opened takes the entries and keeps nothing.
std::unique_ptr<EventLog> open_event_log(const std::string& source);

}  // namespace mra::service::windows
