// The side of MovraRadioAgentApp that faces the radio system: the sink of its events, called
// on the SDK's event threads, which hands them on through the queues.
#include <prometheus/counter.h>

#include "agent/movra_radio_agent_app.h"

namespace mra::agent {

using common::DeviceRecord;
using workers::RadioEvent;

// Never waits for room: a full queue drops the event and the warning counts it. Everything thrown
// is caught and logged here, so no exception unwinds into the SDK thread that made the call.
void MovraRadioAgentApp::handle_update(const DeviceRecord& device, const RadioEvent& event) {
  try {
    if (event_queue->put_nowait(SenderTask::device_event(device, event))) {
      // Reported on success too, because this is what gets a pending count of rejections written
      // once the queue has room again.
      event_queue_full_.accepted();
    } else {
      event_queue_full_.rejected("handle_update");
    }
  } catch (...) {
    logger.exception(std::current_exception(), "Unexpected error when queing device-event.");
  }
}

// Same path as handle_update, but with its own queue and warning, so a full history queue neither
// displaces live events nor mixes into their count.
void MovraRadioAgentApp::handle_history_update(const DeviceRecord& device, const RadioEvent& event) {
  try {
    if (history_event_queue->put_nowait(SenderTask::device_event(device, event))) {
      history_queue_full_.accepted();
    } else {
      history_queue_full_.rejected("handle_history_update");
    }
  } catch (...) {
    logger.exception(std::current_exception(), "Unexpected error when queing device-event.");
  }
}

void MovraRadioAgentApp::on_source_event(std::string_view sdk_event) {
  try {
    // The pointer is null when nothing is being counted.
    if (metrics_ != nullptr) metrics_->event_counter(std::string(sdk_event)).Increment();
  } catch (...) {
    logger.exception(std::current_exception(), "Unexpected error when counting an event.");
  }
}

void MovraRadioAgentApp::register_trbonet_handlers() {
  tclient.attach(*this, radio::EventHandlerSettings{manual_location_is_green});
}

void MovraRadioAgentApp::unregister_trbonet_handlers() { tclient.detach(*this); }

}  // namespace mra::agent
