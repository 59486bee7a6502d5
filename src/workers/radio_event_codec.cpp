/*
 * Stores a radio event as bytes and reads it back. The layout is the action, the event time, a
 * mask of present members, then those members with no tags between them. Writer and reader must
 * therefore handle the members in the same order.
 */
#include "workers/radio_event_codec.h"

namespace mra::workers {

namespace {

// A presence bit per optional member, in this order; the bits are on disk.
enum Present : std::uint32_t {
  GPS_INFO = 1u << 0,
  DEVICE = 1u << 1,
  RADIO_ONLINE = 1u << 2,
  GPS_ACTIVE = 1u << 3,
  IS_ALARM = 1u << 4,
  REQUESTED_LOCATION_AT = 1u << 5,
  VOICE_CALL_START_AT = 1u << 6,
  VOICE_CALL_END_AT = 1u << 7,
  DEVICE_STATE_CHANGE = 1u << 8,
  STATUS_CHANGE = 1u << 9,
  ADDITIONAL = 1u << 10,
  // All eleven bits, 0 to 10, which is 2047. A new member takes bit 11 and the shift here becomes
  // 12.
  KNOWN = (1u << 11) - 1,
};

// A flag precedes the time, so a date without a value takes the flag alone.
void write_date(common::ByteWriter& out, const common::DateValue& d) {
  out.boolean(d.has_value());
  if (d) out.time(*d);
}

common::DateValue read_date(common::ByteReader& in) {
  if (!in.boolean()) return std::nullopt;
  return in.time();
}

}  // namespace

void write_radio_event(common::ByteWriter& out, const RadioEvent& e) {
  // An event with just a fix and an alarm flag gives 1 + 16 = 17.
  std::uint32_t present = 0;
  if (e.gps_info) present |= GPS_INFO;
  if (e.device) present |= DEVICE;
  if (e.radio_online) present |= RADIO_ONLINE;
  if (e.gps_active) present |= GPS_ACTIVE;
  if (e.is_alarm) present |= IS_ALARM;
  if (e.requested_location_at) present |= REQUESTED_LOCATION_AT;
  if (e.voice_call_start_at) present |= VOICE_CALL_START_AT;
  if (e.voice_call_end_at) present |= VOICE_CALL_END_AT;
  if (e.device_state_change) present |= DEVICE_STATE_CHANGE;
  if (e.status_change) present |= STATUS_CHANGE;
  if (e.additional) present |= ADDITIONAL;

  out.text(e.action.str());
  write_date(out, e.event_time);
  out.varint(present);
  if (e.gps_info) out.record(*e.gps_info);
  if (e.device) out.record(*e.device);
  if (e.radio_online) out.boolean(*e.radio_online);
  if (e.gps_active) out.boolean(*e.gps_active);
  if (e.is_alarm) out.boolean(*e.is_alarm);
  // The mask bit says that the member is present and write_date()'s flag whether it holds a date,
  // so both kinds of absence survive.
  if (e.requested_location_at) write_date(out, *e.requested_location_at);
  if (e.voice_call_start_at) write_date(out, *e.voice_call_start_at);
  if (e.voice_call_end_at) write_date(out, *e.voice_call_end_at);
  if (e.device_state_change) out.record(*e.device_state_change);
  if (e.status_change) out.record(*e.status_change);
  if (e.additional) out.json(*e.additional);
}

RadioEvent read_radio_event(common::ByteReader& in) {
  RadioEvent e;
  e.action = in.text();
  e.event_time = read_date(in);
  const std::uint64_t present = in.varint();
  // An unknown bit means data of unknown form, so reading on is refused. The cast widens KNOWN
  // before it is inverted; otherwise bits above 31 would pass unnoticed.
  if ((present & ~static_cast<std::uint64_t>(KNOWN)) != 0) throw common::CodecError("unknown event members");
  if (present & GPS_INFO) e.gps_info = in.record();
  if (present & DEVICE) e.device = in.record();
  if (present & RADIO_ONLINE) e.radio_online = in.boolean();
  if (present & GPS_ACTIVE) e.gps_active = in.boolean();
  if (present & IS_ALARM) e.is_alarm = in.boolean();
  if (present & REQUESTED_LOCATION_AT) e.requested_location_at = read_date(in);
  if (present & VOICE_CALL_START_AT) e.voice_call_start_at = read_date(in);
  if (present & VOICE_CALL_END_AT) e.voice_call_end_at = read_date(in);
  if (present & DEVICE_STATE_CHANGE) e.device_state_change = in.record();
  if (present & STATUS_CHANGE) e.status_change = in.record();
  if (present & ADDITIONAL) e.additional = in.json();
  return e;
}

}  // namespace mra::workers
