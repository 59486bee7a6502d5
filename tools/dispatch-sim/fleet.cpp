/*
 * Places a set of radios on circular routes around a centre and turns them into the JSON messages
 * a dispatch server would send. Nothing moves between calls: a position is worked out from the
 * route and the given time whenever a message needs one. Remembered fixes go into a bounded
 * history per radio, which the device, history and point-in-time answers read back. Events that
 * have an end put that end in a follow-up list, which is served before new random events. Random
 * choices share one generator, so adding or reordering a draw changes what later calls produce for
 * the same seed.
 */
#include "fleet.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>

namespace mra::sim {

using namespace std::chrono;

namespace {

constexpr double METRES_PER_DEGREE = 111'320.0;

double uniform(std::mt19937_64& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

}  // namespace

Fleet::Fleet(int radios, std::uint64_t seed, Area area) : rng_(seed), area_(area) {
  for (int i = 0; i < radios; ++i) {
    Radio r;
    r.id = i + 1;
    r.radio_id = 1000 + i + 1;
    r.name = "Unit " + std::to_string(i + 1);
    const double bearing = uniform(rng_, 0, 2 * std::numbers::pi);
    // The square root spreads the radios evenly over the circle's area. A draw of 0.25 gives half
    // the radius, so a quarter of the radios fall in the inner half, which holds a quarter of the
    // area; the bare draw would crowd them at the centre.
    const double distance = area_.radius_m * std::sqrt(uniform(rng_, 0, 1));
    r.center_lat = area_.latitude + distance * std::cos(bearing) / METRES_PER_DEGREE;
    // A degree of longitude shrinks with the cosine of the latitude: at 60.17 it is about 55.4 km
    // instead of 111.32 km. Without the division the circle would be squeezed east to west.
    r.center_lon = area_.longitude +
                   distance * std::sin(bearing) / (METRES_PER_DEGREE * std::cos(area_.latitude * std::numbers::pi / 180));
    r.route_radius_m = uniform(rng_, 100, 1500);
    const double speed = uniform(rng_, 1, 20);  // metres per second along the route
    // Speed over radius gives radians per second: 10 m/s on a 500 m circle is 0.02, one lap in
    // about 314 s. Angles start at north and grow towards east, so a positive value runs clockwise
    // on the map.
    r.angular_speed = (uniform(rng_, 0, 1) < 0.5 ? -1 : 1) * speed / r.route_radius_m;
    r.phase = uniform(rng_, 0, 2 * std::numbers::pi);
    radios_.push_back(std::move(r));
  }
}

// Casting the const away is allowed because this overload runs on a non-const Fleet; the const was
// added only to reuse the range check below.
Radio* Fleet::find(std::int64_t id) {
  return const_cast<Radio*>(static_cast<const Fleet*>(this)->find(id));
}

const Radio* Fleet::find(std::int64_t id) const {
  // IDs are 1..N in list order: a catch-up of a large fleet asks for every one of them.
  if (id < 1 || id > static_cast<std::int64_t>(radios_.size())) return nullptr;
  // ID 1 sits at index 0. ID 0 has already been turned away as null, which next_event relies on
  // for follow-ups that clear no flag.
  return &radios_[static_cast<std::size_t>(id - 1)];
}

// Writes the instant as 27 characters, the exact length parse_date accepts. Only the kind "Local"
// shifts the digits, by the host's offset at that instant; with any other kind they are UTC.
Json Fleet::date_json(UtcTime t, const char* kind) {
  auto shown = t;
  if (std::string_view(kind) == "Local") {
    const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
    std::tm local{};
    localtime_r(&secs, &local);
    shown += seconds{local.tm_gmtoff};
  }
  const auto day = floor<days>(shown);
  const year_month_day ymd{day};
  // The fraction has seven digits, so microseconds are multiplied by ten below: 123456 becomes
  // .1234560.
  const hh_mm_ss<microseconds> tod{shown - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%07ld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(tod.hours().count()), static_cast<long>(tod.minutes().count()),
                static_cast<long>(tod.seconds().count()), static_cast<long>(tod.subseconds().count() * 10));
  return Json{{"$date", buf}, {"kind", kind}};
}

Json Fleet::enum_json(const char* name, std::int64_t value) { return Json{{"$enum", name}, {"value", value}}; }

std::optional<UtcTime> Fleet::parse_date(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  // An object that carries the date under "UtcDateTime" is unwrapped by recursion, and that inner
  // date wins over a "$date" beside it.
  if (j.contains("UtcDateTime")) return parse_date(j["UtcDateTime"]);
  auto d = j.find("$date");
  if (d == j.end() || !d->is_string()) return std::nullopt;
  const std::string& s = d->get_ref<const std::string&>();
  int y, mo, da, h, mi, se;
  long frac;
  // The length check catches what sscanf would let through, such as shorter fields or trailing
  // text: 10 for the date, 1 for the T, 8 for the time, 1 for the point and 7 for the fraction
  // make 27.
  if (s.size() != 27 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%7ld", &y, &mo, &da, &h, &mi, &se, &frac) != 7) {
    return std::nullopt;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(da)}};
  // Rejects dates that scan well but do not exist, such as 30 February.
  if (!ymd.ok()) return std::nullopt;
  // The seventh fractional digit is dropped: .1234567 becomes 123456 microseconds.
  UtcTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} + microseconds{frac / 10};
  const auto k = j.find("kind");
  if (k != j.end() && !k->is_string()) return std::nullopt;
  const std::string kind = k == j.end() ? std::string("Unspecified") : k->get<std::string>();
  if (kind != "Utc") {
    // Local (and Unspecified, taken as local like .NET does) back to UTC.
    const std::time_t secs = static_cast<std::time_t>(floor<seconds>(t).time_since_epoch().count());
    std::tm local{};
    localtime_r(&secs, &local);
    t -= seconds{local.tm_gmtoff};
  }
  return t;
}

Json Fleet::event(const char* name, Json args) const {
  Json out = Json::object();
  out["event"] = name;
  Json a = Json::object();
  a["$type"] = std::string(name) + "EventArgs";
  // Runs after "$type" is set, so a "$type" inside args replaces the derived name. Callers that
  // pass bare fields must leave it out.
  for (auto& [k, v] : args.items()) a[k] = std::move(v);
  out["args"] = std::move(a);
  return out;
}

// Computes the position from `now` alone, so past and future times work in any order. The alarm
// and state are the radio's current ones, whatever `now` is. Each call draws a signal strength and
// so advances the generator, even when the fix is not remembered.
Json Fleet::fix_json(Radio& r, UtcTime now, bool remember) {
  const double t = duration<double>(now.time_since_epoch()).count();
  const double angle = r.phase + r.angular_speed * t;
  const double lat = r.center_lat + r.route_radius_m * std::cos(angle) / METRES_PER_DEGREE;
  const double lon = r.center_lon + r.route_radius_m * std::sin(angle) /
                                        (METRES_PER_DEGREE * std::cos(r.center_lat * std::numbers::pi / 180));
  double direction = std::fmod((angle + (r.angular_speed > 0 ? std::numbers::pi / 2 : -std::numbers::pi / 2)) * 180 /
                                   std::numbers::pi + 720.0,
                               360.0);
  // Angular speed times radius gives back metres per second, and 3.6 turns it into km/h: 10 m/s is
  // reported as 36.
  const double speed_kmh = std::abs(r.angular_speed) * r.route_radius_m * 3.6;
  const int severity = r.alarm ? 3 : 0;
  Json fix = Json::object();
  fix["$type"] = "GPSInfo";
  fix["ObjectType"] = enum_json("ObjectType", 2);
  fix["DeviceID"] = r.id;
  fix["Name"] = r.name;
  // Six decimals keep the latitude to about 0.1 m.
  fix["Latitude"] = std::round(lat * 1e6) / 1e6;
  fix["Longitude"] = std::round(lon * 1e6) / 1e6;
  fix["Altitude"] = 20;
  fix["Speed"] = std::round(speed_kmh * 10) / 10;
  fix["Direction"] = std::round(direction);
  fix["Radius"] = r.ui_state == 1 ? 12.5 : 0.0;
  fix["Rssi"] = -60 - static_cast<int>(std::uniform_int_distribution<int>(0, 40)(rng_));
  fix["GpsSource"] = 1;
  fix["Locked"] = false;
  fix["InfoDate"] = date_json(now, "Local");
  fix["InfoDateUtc"] = date_json(now, "Utc");
  fix["MapEvents"] = severity ? Json::array({Json{{"$type", "MapEvent"}, {"Severity", enum_json("SeverityLevel", severity)}}})
                              : Json::array();
  // History must stay oldest first, because device_json takes the last entry as the current fix
  // and fixes_at takes the last match. Callers therefore pass remember only for fixes at the
  // present time.
  if (remember) {
    r.history.push_back(fix);
    if (r.history.size() > MAX_HISTORY_PER_RADIO) r.history.pop_front();
  }
  return fix;
}

Json Fleet::blank_fix_json(const Radio& r) {
  const UtcTime zero_date{sys_days{year{1} / 1 / 1}.time_since_epoch()};
  Json fix = Json::object();
  fix["$type"] = "GPSInfo";
  fix["ObjectType"] = enum_json("ObjectType", 2);
  fix["DeviceID"] = r.id;
  fix["Name"] = r.name;
  fix["Latitude"] = 0.0;
  fix["Longitude"] = 0.0;
  fix["Altitude"] = 0.0;
  fix["Speed"] = 0.0;
  fix["Direction"] = 0.0;
  fix["Radius"] = 0.0;
  fix["Rssi"] = 0.0;
  fix["GpsSource"] = 0;
  fix["Locked"] = false;
  fix["InfoDate"] = date_json(zero_date, "Unspecified");
  // Prints the same digits as the line above, 0001-01-01T00:00:00.0000000, since neither kind is
  // shifted to local time.
  fix["InfoDateUtc"] = date_json(zero_date, "Utc");
  fix["MapEvents"] = Json::array();
  return fix;
}

Json Fleet::device_json(const Radio& r) const {
  Json d = Json::object();
  d["$type"] = "Device";
  d["ObjectType"] = enum_json("ObjectType", 1);
  d["ID"] = r.id;
  d["RadioID"] = r.radio_id;
  d["Name"] = r.name;
  d["DeviceState"] = enum_json("DeviceState", r.device_state);
  d["State"] = enum_json("UIDeviceState", r.ui_state);
  // The lowest bit marks an active radio: states 3 and 1 are active, 0 is not.
  d["IsActive"] = (r.device_state & 1) != 0;
  d["IsAlarm"] = r.alarm;
  d["HasGPS"] = true;
  // Like the real server, a radio that has not reported yet still carries a GPSInfo: an empty
  // one at the zero date, which readers take as "no date".
  d["GPSInfo"] = r.history.empty() ? blank_fix_json(r) : r.history.back();
  return d;
}

Json Fleet::location_event(std::size_t i, UtcTime now) {
  // The modulo lets an index beyond the end wrap around; the fleet must hold at least one radio.
  Radio& r = radios_[i % radios_.size()];
  return event("DeviceLocationChanged", Json{{"GPSData", Json::array({fix_json(r, now, true)})}});
}

Json Fleet::random_location_event(UtcTime now) {
  return location_event(std::uniform_int_distribution<std::size_t>(0, radios_.size() - 1)(rng_), now);
}

Json Fleet::state_change(Radio& r) {
  // Toggle between online with GPS, online without GPS and offline.
  static const std::int64_t STATES[][2] = {{3, 1}, {1, 2}, {0, 4}};
  // The pick ignores the present state, so an event may announce the state the radio already had.
  const auto pick = std::uniform_int_distribution<int>(0, 2)(rng_);
  r.device_state = STATES[pick][0];
  r.ui_state = STATES[pick][1];
  Json info = Json{{"$type", "DeviceStateInfo"},
                   {"HasGps", (r.device_state & 2) != 0},
                   {"State", enum_json("DeviceState", r.device_state)},
                   {"DeviceId", r.id}};
  // Half of the events wrap the state in an "Infos" list, the other half put its fields directly
  // in the args, so clients meet both shapes.
  if (std::uniform_int_distribution<int>(0, 1)(rng_) == 0) {
    return event("DeviceStateChanged", Json{{"Infos", Json::array({info})}});
  }
  // Otherwise event() would overwrite "DeviceStateChangedEventArgs" with "DeviceStateInfo".
  info.erase("$type");
  return event("DeviceStateChanged", info);
}

Json Fleet::item_changed(Radio& r, UtcTime now) {
  // Called for its side effect: the new fix becomes the last in the history, where device_json
  // picks it up.
  fix_json(r, now, true);
  return event("DevicesChanged", Json{{"Action", enum_json("ChangeAction", 2)}, {"ChangedObject", device_json(r)}});
}

Json Fleet::status_change(Radio& r, UtcTime now, const char* status, int action) {
  Json msg = Json::object();
  msg["$type"] = "NotifyChangeStatusMessage";
  msg["ObjectType"] = enum_json("ObjectType", 4);
  msg["Action"] = action;
  msg["Date"] = date_json(now, "Local");
  msg["DeviceID"] = r.id;
  // Not remembered, because next_event builds closing messages ahead of time; a future fix would
  // break the order of the history.
  msg["Gps"] = fix_json(r, now, false);
  msg["StatusName"] = status;
  msg["StatusCaption"] = std::string(status) + (action == 1 ? " set" : " cleared");
  msg["Severity"] = enum_json("SeverityLevel", std::string_view(status) == "Alarm" ? 3 : 1);
  return event("NotifyChangeStatusMessagesChanged", Json{{"ChangedObject", std::move(msg)}});
}

Json Fleet::voice_call(Radio& r, UtcTime now, bool end, const std::string& record_id) {
  Json msg = Json::object();
  msg["$type"] = "NotifyMessage";
  msg["ObjectType"] = enum_json("ObjectType", 3);
  msg["Date"] = date_json(now, "Local");
  msg["DeviceID"] = r.id;
  msg["Sender"] = r.name;
  msg["Name"] = r.name;
  msg["Text"] = end ? "Voice call ended" : "Voice call";
  msg["Description"] = "Voice";
  msg["Severity"] = enum_json("SeverityLevel", 1);
  msg["NotifyClass"] = 32;
  msg["NotifyType"] = 1;
  msg["IsOut"] = false;
  msg["IsDelivered"] = true;
  // The record ID is sent only with the end of the call; the opening message carries an empty
  // text.
  msg["AudioRecordID"] = end ? record_id : std::string();
  msg["Gps"] = fix_json(r, now, false);
  return event("NotifyMessagesChanged", Json{{"ChangedObject", std::move(msg)}});
}

Json Fleet::next_event(UtcTime now) {
  // Takes the earliest follow-up, whatever order they were added in. One is served per call, so
  // several overdue ones need several calls.
  auto due = std::min_element(follow_ups_.begin(), follow_ups_.end(),
                              [](const FollowUp& a, const FollowUp& b) { return a.due < b.due; });
  if (due != follow_ups_.end() && due->due <= now) {
    Json out = std::move(due->message);
    // The flag drops only now, when the clear goes out. Voice calls carry ID 0, find returns null,
    // and no radio is touched.
    if (Radio* r = find(due->clears_radio)) (due->clears_alarm ? r->alarm : r->inactive) = false;
    follow_ups_.erase(due);
    return out;
  }
  const std::size_t i = std::uniform_int_distribution<std::size_t>(0, radios_.size() - 1)(rng_);
  Radio& r = radios_[i];
  // Out of 1000 rolls, 650 give a position, 100 a state change, 80 a changed device with a new
  // fix, 100 a voice call, 60 a status (half alarm, half inactive) and 10 a device object as it
  // stands.
  const int roll = std::uniform_int_distribution<int>(0, 999)(rng_);
  if (roll < 650) return location_event(i, now);
  if (roll < 750) return state_change(r);
  if (roll < 830) return item_changed(r, now);
  if (roll < 930) {
    const std::string id = "rec-" + std::to_string(++record_counter_);
    const auto length = seconds{std::uniform_int_distribution<int>(3, 30)(rng_)};
    // The end is built now but dated at its due time. It goes out with the first next_event call
    // at or after that time, so its date can be earlier than its sending.
    follow_ups_.push_back({now + length, voice_call(r, now + length, true, id), 0, false});
    return voice_call(r, now, false, id);
  }
  if (roll < 990) {
    const bool alarm = roll < 960;
    const char* status = alarm ? "Alarm" : "Inactive";
    // Set before the messages are built, because fix_json reads the alarm flag to add the map
    // event.
    if (alarm) r.alarm = true; else r.inactive = true;
    const auto length = seconds{std::uniform_int_distribution<int>(20, 120)(rng_)};
    Json clear = status_change(r, now + length, status, 2);
    follow_ups_.push_back({now + length, std::move(clear), r.id, alarm});
    return status_change(r, now, status, 1);
  }
  return event("DevicesChanged", Json{{"Action", enum_json("ChangeAction", 3)}, {"ChangedObject", device_json(r)}});
}

// Unknown IDs are skipped without an error, and an ID listed twice gives two entries.
Json Fleet::history_list(const std::vector<std::int64_t>& ids, UtcTime start, UtcTime end) const {
  Json list = Json::array();
  for (const auto id : ids) {
    if (const Radio* found = find(id)) {
      const Radio& r = *found;
      Json fixes = Json::array();
      for (const auto& fix : r.history) {
        auto t = parse_date(fix["InfoDateUtc"]);
        if (t && *t >= start && *t <= end) fixes.push_back(fix);
      }
      if (!fixes.empty()) {
        // Copied out before the list is moved into the entry; the check above guarantees a first
        // fix.
        Json key = fixes.front()["InfoDate"];
        list.push_back(Json{{"$type", "HistoryEntry"}, {"Key", std::move(key)}, {"Value", std::move(fixes)}});
      }
    }
  }
  return list;
}

Json Fleet::fixes_at(UtcTime moment) {
  Json out = Json::array();
  for (auto& r : radios_) {
    const Json* latest = nullptr;
    for (const auto& fix : r.history) {
      auto t = parse_date(fix["InfoDateUtc"]);
      // No early exit: the history runs oldest first, so the last match is the latest fix.
      if (t && *t <= moment) latest = &fix;
    }
    // The computed fix is not remembered, so asking about a past moment leaves the history
    // unchanged.
    out.push_back(latest ? *latest : fix_json(r, moment, false));
  }
  return out;
}

}  // namespace mra::sim
