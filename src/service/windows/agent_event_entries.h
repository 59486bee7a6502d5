#pragma once

#include "agent/service_events.h"
#include "service/windows/event_log.h"

namespace mra::service::windows {

// The agent's notable moments as entries of the event log, each with its own event ID.
class AgentEventEntries final : public agent::ServiceEvents {
 public:
  explicit AgentEventEntries(EventLog& log) : log_(log) {}

  void dispatch_link_down() override;
  void dispatch_link_back() override;
  void movra_unreachable(const std::string& reason) override;
  void movra_back(std::size_t failed_posts) override;

 private:
  EventLog& log_;
};

}  // namespace mra::service::windows
