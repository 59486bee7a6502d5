/*
 * Supplies the set of accepted actions and the log text of an event. RadioActor::step() uses both:
 * it logs the event first, then looks its action up in the set.
 */
#include "workers/radio_event.h"

namespace mra::workers {

const std::set<std::string>& VALID_ACTIONS() {
  // Built on the first call and shared afterwards; a new action must be added here or the actor
  // refuses it.
  static const std::set<std::string> actions{
      RADIO_ACTION_DEVICE_LOCATION_CHANGED, RADIO_ACTION_DEVICE_CHANGED,
      RADIO_ACTION_DEVICE_STATE_CHANGED,    RADIO_ACTION_NOTIFY_CHANGE_STATUS_MESSAGE,
      RADIO_ACTION_HISTORY_DATA_RECEIVED,   RADIO_ACTION_VOICE_CALL_START,
      RADIO_ACTION_VOICE_CALL_END,          RADIO_ACTION_LOCATION_REQUESTED,
      RADIO_ACTION_REGISTER_REFRESH};
  return actions;
}

namespace {

std::string date_text(const common::DateValue& d) { return d ? common::time_text(*d) : "None"; }

std::string bool_text(bool b) { return b ? "True" : "False"; }

}  // namespace

std::string RadioEvent::to_string() const {
  // Strings are not escaped here, so the result is meant for reading and not for parsing.
  std::string out = "{'action': '" + action.str() + "', 'event_time': " + date_text(event_time);
  auto add = [&out](const char* key, const std::string& text) {
    out += ", '";
    out += key;
    out += "': ";
    out += text;
  };
  if (gps_info) add("gps_info", gps_info->to_string());
  if (device) add("device", device->to_string());
  if (radio_online) add("radio_online", bool_text(*radio_online));
  if (gps_active) add("gps_active", bool_text(*gps_active));
  if (is_alarm) add("is_alarm", bool_text(*is_alarm));
  if (requested_location_at) add("requested_location_at", date_text(*requested_location_at));
  if (voice_call_start_at) add("voice_call_start_at", date_text(*voice_call_start_at));
  if (voice_call_end_at) add("voice_call_end_at", date_text(*voice_call_end_at));
  if (device_state_change) add("device_state_change", device_state_change->to_string());
  if (status_change) add("status_change", status_change->to_string());
  // Compact output on one line. The replace handler puts U+FFFD for invalid UTF-8, where the
  // default would throw, and step() builds this text outside its try block.
  if (additional) add("additional", additional->dump(-1, ' ', false, common::Json::error_handler_t::replace));
  return out + "}";
}

}  // namespace mra::workers
