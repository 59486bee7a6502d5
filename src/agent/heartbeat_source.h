#pragma once

#include <cstdint>

#include "agent/full_queue_warning.h"
#include "agent/sender_task.h"
#include "agent/value_marker.h"

namespace mra::agent {

// The heartbeats the connection monitor queues for the live sender: each says whether the
// dispatch link is up and since when that has been so. Turned off, it queues nothing and the
// marker keeps its first value. Host thread only.
class HeartbeatSource {
 public:
  // `full` is the live queue's warning, shared with the radio events that queue meets.
  HeartbeatSource(SenderQueue& queue, FullQueueWarning& full, bool enabled);
  HeartbeatSource(const HeartbeatSource&) = delete;
  HeartbeatSource& operator=(const HeartbeatSource&) = delete;

  // Queues one heartbeat without waiting; a full queue drops it with the queue's warning, which
  // names `where`.
  void queue(std::int64_t interval, bool connected, const char* where);

  // The link's last reported state and the time it last changed.
  const value_marker<bool>& connected_status_age() const { return connected_status_age_; }

 private:
  SenderQueue& queue_;
  FullQueueWarning& full_;
  const bool enabled_;
  value_marker<bool> connected_status_age_;
};

}  // namespace mra::agent
