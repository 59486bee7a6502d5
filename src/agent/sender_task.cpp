/*
 * Builds the items of the sender queues, pairing each kind with its payload type, and renders them
 * as log text that looks like Python literals.
 */
#include "agent/sender_task.h"

#include <fmt/format.h>

namespace mra::agent {

std::string HeartbeatTask::to_string() const {
  // Doubled braces are fmt's escape for literal ones. Interval 30, connected and no change time
  // gives {'interval': 30, 'datasource_connected': True, 'connected_status_changed_at': None}.
  return fmt::format("{{'interval': {}, 'datasource_connected': {}, 'connected_status_changed_at': {}}}", interval,
                     datasource_connected ? "True" : "False",
                     connected_status_changed_at ? common::time_text(*connected_status_changed_at) : "None");
}

SenderTask SenderTask::device_event(std::optional<common::DeviceRecord> device, workers::RadioEvent event) {
  return SenderTask{TASK_KIND_DEVICE_EVENT, DeviceEvent{std::move(device), std::move(event)}};
}

SenderTask SenderTask::heartbeat(HeartbeatTask task) { return SenderTask{TASK_KIND_HEARTBEAT, task}; }

std::string SenderTask::to_string() const {
  // Stays "None" for a task whose payload is still the empty monostate.
  std::string payload_text = "None";
  if (const auto* d = std::get_if<DeviceEvent>(&payload)) {
    payload_text = fmt::format("({}, {})", d->device ? d->device->to_string() : "None", d->event.to_string());
  } else if (const auto* h = std::get_if<HeartbeatTask>(&payload)) {
    payload_text = h->to_string();
  }
  return fmt::format("('{}', {})", kind, payload_text);
}

}  // namespace mra::agent
