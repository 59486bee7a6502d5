#pragma once

#include <optional>
#include <set>
#include <string>

#include "common/heap_optional.h"
#include "common/json_text.h"
#include "common/records.h"
#include "common/time_text.h"

namespace mra::workers {

inline constexpr const char* RADIO_ACTION_DEVICE_LOCATION_CHANGED = "device_location_changed";
inline constexpr const char* RADIO_ACTION_DEVICE_CHANGED = "device_changed";
inline constexpr const char* RADIO_ACTION_DEVICE_STATE_CHANGED = "device_state_changed";
inline constexpr const char* RADIO_ACTION_NOTIFY_CHANGE_STATUS_MESSAGE = "notify_change_status_message";
inline constexpr const char* RADIO_ACTION_HISTORY_DATA_RECEIVED = "history_data_received";
inline constexpr const char* RADIO_ACTION_VOICE_CALL_START = "voice_call_start";
inline constexpr const char* RADIO_ACTION_VOICE_CALL_END = "voice_call_end";
inline constexpr const char* RADIO_ACTION_LOCATION_REQUESTED = "location_requested";
inline constexpr const char* RADIO_ACTION_REGISTER_REFRESH = "register_refresh";

// The nine action values; a radio actor refuses any other.
const std::set<std::string>& VALID_ACTIONS();

// The normalized event every radio happening is translated into. Besides "action" and
// "event_time" every member may be absent. A date member that is present may still hold no
// date (an optional DateValue engaged with an empty DateValue), because producers copy
// vendor dates that can be the vendor's zero date. Handed over by value.
struct RadioEvent {
  common::InternedText action;
  common::DateValue event_time;
  std::optional<common::GpsInfoRecord> gps_info;
  std::optional<common::DeviceRecord> device;
  std::optional<bool> radio_online;
  std::optional<bool> gps_active;
  std::optional<bool> is_alarm;
  // Most events carry none of the members below: kept on the heap, they leave a queued event
  // small.
  common::HeapOptional<common::DateValue> requested_location_at;
  common::HeapOptional<common::DateValue> voice_call_start_at;
  common::HeapOptional<common::DateValue> voice_call_end_at;
  common::HeapOptional<common::DeviceStateChangeRecord> device_state_change;
  common::HeapOptional<common::StatusChangeRecord> status_change;
  common::HeapOptional<common::Json> additional;

  // The whole event for log lines: only the members that are present.
  std::string to_string() const;
};

}  // namespace mra::workers
