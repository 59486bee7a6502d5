/*
 * Turns the agent's notable moments into event log entries. Each method builds one entry and hands
 * it to the log at once, keeping no state between calls; a loss is a warning, a return is
 * information.
 */
#include "service/windows/agent_event_entries.h"

#include <windows.h>

#include "common/windows/event_messages.h"

namespace mra::service::windows {

void AgentEventEntries::dispatch_link_down() {
  log_.write({EVENTLOG_WARNING_TYPE, MRA_CATEGORY_DISPATCH, MRA_MSG_DISPATCH_LINK_DOWN, {}});
}

void AgentEventEntries::dispatch_link_back() {
  log_.write({EVENTLOG_INFORMATION_TYPE, MRA_CATEGORY_DISPATCH, MRA_MSG_DISPATCH_LINK_BACK, {}});
}

void AgentEventEntries::movra_unreachable(const std::string& reason) {
  // An empty reason is replaced, so that the entry's insert has words.
  log_.write({EVENTLOG_WARNING_TYPE,
              MRA_CATEGORY_MOVRA,
              MRA_MSG_MOVRA_UNREACHABLE,
              {reason.empty() ? "no reason given" : reason}});
}

void AgentEventEntries::movra_back(std::size_t failed_posts) {
  log_.write(
      {EVENTLOG_INFORMATION_TYPE, MRA_CATEGORY_MOVRA, MRA_MSG_MOVRA_BACK, {std::to_string(failed_posts)}});
}

}  // namespace mra::service::windows
