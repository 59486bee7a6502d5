#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent/task_queue.h"
#include "common/records.h"
#include "common/time_text.h"
#include "workers/radio_event.h"

namespace mra::agent {

inline constexpr const char* TASK_KIND_DEVICE_EVENT = "device-event";
inline constexpr const char* TASK_KIND_HEARTBEAT = "heartbeat";

// What the connection monitor knows when it queues a heartbeat; the body itself is built when
// the sender takes the task.
struct HeartbeatTask {
  std::int64_t interval = 0;  // seconds
  bool datasource_connected = false;
  std::optional<common::UtcTime> connected_status_changed_at;

  std::string to_string() const;
};

// A radio event and the device it belongs to. The device record can be missing when a
// producer could not find it; the sender then drops the event with a warning.
struct DeviceEvent {
  std::optional<common::DeviceRecord> device;
  workers::RadioEvent event;
};

// The item of both sender queues: a kind and its payload. Queues hold copies; records share
// their members until changed, so copying a task is cheap.
struct SenderTask {
  common::InternedText kind;
  std::variant<std::monostate, DeviceEvent, HeartbeatTask> payload;
  // The task's row in the outbox while it is kept there; 0 when it is not.
  std::int64_t outbox_id = 0;

  static SenderTask device_event(std::optional<common::DeviceRecord> device, workers::RadioEvent event);
  static SenderTask heartbeat(HeartbeatTask task);

  // For log lines.
  std::string to_string() const;
};

// The live queue (capacity 10000) and the history queue (no limit) are of this type.
using SenderQueue = TaskQueue<SenderTask>;

}  // namespace mra::agent
