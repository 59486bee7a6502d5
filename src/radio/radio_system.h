#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/records.h"
#include "common/time_text.h"
#include "workers/radio_event.h"

namespace mra::radio {

// Where the radio system's events go once they are translated: a radio event paired with the
// record of its radio. Called on the radio system's own event threads, possibly several at
// once; the entry points must not wait and must not throw.
class RadioEventSink {
 public:
  virtual ~RadioEventSink() = default;

  // Live events: positions, state and list changes, status changes, voice calls.
  virtual void handle_update(const common::DeviceRecord& device, const workers::RadioEvent& event) = 0;
  // Fixes that answer a history request.
  virtual void handle_history_update(const common::DeviceRecord& device,
                                     const workers::RadioEvent& event) = 0;
  // Once per event the radio system delivers, by the radio system's own name for it (such as
  // "DeviceLocationChanged"), before it is looked at; also for events that queue nothing.
  virtual void on_source_event(std::string_view sdk_event) = 0;
};

// The settings the event handlers work with, fixed when they are attached.
struct EventHandlerSettings {
  // A manually entered position counts as a GPS fix.
  bool manual_location_is_green = true;
};

// The radio system as the agent sees it: a connection, a device list, history and location
// requests, and the events, all in plain records. The agent owns this port; each radio system's
// adapter implements it with the settings the composition root hands that adapter.
class RadioSystem {
 public:
  virtual ~RadioSystem() = default;

  // Connects with the adapter's settings; true when connected afterwards.
  virtual bool connect() = 0;
  virtual void disconnect() = 0;
  virtual bool is_connected() = 0;
  // Replaces the device list with the server's.
  virtual void load_devices() = 0;
  // The listed devices as records, copied at one moment, or nullopt before the first load.
  virtual std::optional<std::vector<common::DeviceRecord>> copy_devices() = 0;
  // Asks for the fixes of those devices between start (default a day ago) and end (default
  // now); they arrive through the sink's handle_history_update.
  virtual void get_history(const std::vector<std::int64_t>& ids, std::optional<common::UtcTime> start,
                           std::optional<common::UtcTime> end) = 0;
  virtual void query_device_location(std::int64_t id) = 0;
  virtual void query_device_activity(std::int64_t id) = 0;

  // Detaches, then attaches the event handlers, so that each is attached once, feeding `sink`.
  // The handlers stay attached across a disconnection. Host thread only.
  virtual void attach(RadioEventSink& sink, const EventHandlerSettings& settings) = 0;
  // Detaches the handlers that feed `sink`, if any. Host thread only.
  virtual void detach(RadioEventSink& sink) = 0;
};

}  // namespace mra::radio
