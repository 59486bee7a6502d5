/*
 * Turns the monitor's view of the link into heartbeat tasks for the sender queue.
 */
#include "agent/heartbeat_source.h"

namespace mra::agent {

HeartbeatSource::HeartbeatSource(SenderQueue& queue, FullQueueWarning& full, bool enabled)
    : queue_(queue), full_(full), enabled_(enabled) {}

void HeartbeatSource::queue(std::int64_t interval, bool connected, const char* where) {
  if (!enabled_) return;
  // The marker takes the state before the put, so a heartbeat dropped by a full queue still leaves
  // the link's change time recorded.
  const auto reading = connected_status_age_.send(connected);
  if (queue_.put_nowait(SenderTask::heartbeat(HeartbeatTask{interval, connected, reading.changed_at}))) {
    full_.accepted();
  } else {
    full_.rejected(where);
  }
}

}  // namespace mra::agent
