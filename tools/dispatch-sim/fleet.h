#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/time_text.h"

namespace mra::sim {

using common::Json;
using common::UtcTime;

// Where the fleet drives: a circle around a centre.
struct Area {
  double latitude = 60.17;
  double longitude = 24.94;
  double radius_m = 5000.0;
};

// One simulated radio: identity, a circular route, its state, and the fixes it produced.
struct Radio {
  std::int64_t id = 0;
  std::int64_t radio_id = 0;
  std::string name;
  double center_lat = 0, center_lon = 0;
  double route_radius_m = 0;   // radius of its circular route
  double angular_speed = 0;    // radians per second (negative: clockwise)
  double phase = 0;
  std::int64_t device_state = 3;  // DeviceState flags: Active | GpsActive
  std::int64_t ui_state = 1;      // UIDeviceState.OnlineGps
  bool alarm = false;
  bool inactive = false;
  std::deque<Json> history;       // GPSInfo objects, oldest first (bounded)
};

// A plausible fleet of radios and the server events it produces. Not thread-safe: the server
// serialises its use. Deterministic for a given seed and sequence of calls.
class Fleet {
 public:
  static constexpr std::size_t MAX_HISTORY_PER_RADIO = 2000;

  Fleet(int radios, std::uint64_t seed, Area area);

  const std::vector<Radio>& radios() const { return radios_; }
  Radio* find(std::int64_t id);
  const Radio* find(std::int64_t id) const;

  // The next server event message ({"event": ..., "args": ...}) at time `now`: a due
  // follow-up (end of a voice call, clear of a status) first, else a random one.
  Json next_event(UtcTime now);
  // A DeviceLocationChanged message for radio index i at `now` (also kept in its history).
  Json location_event(std::size_t i, UtcTime now);
  // The same for a radio picked at random.
  Json random_location_event(UtcTime now);

  // Wire forms.
  Json device_json(const Radio& r) const;
  // An empty fix at the zero date, for a radio that has not reported a position yet.
  static Json blank_fix_json(const Radio& r);
  Json fix_json(Radio& r, UtcTime now, bool remember);  // the radio's position at `now`
  // Fixes of the radios in `ids` between start and end (inclusive), one HistoryEntry per radio
  // that has any, keyed by its first fix's date.
  Json history_list(const std::vector<std::int64_t>& ids, UtcTime start, UtcTime end) const;
  // Each radio's latest remembered fix at or before `moment` (computed at `moment` when it has none).
  Json fixes_at(UtcTime moment);

  static Json date_json(UtcTime t, const char* kind);
  static Json enum_json(const char* name, std::int64_t value);
  static std::optional<UtcTime> parse_date(const Json& j);  // a $date or a DateTimeEx

 private:
  struct FollowUp {
    UtcTime due;
    Json message;
    std::int64_t clears_radio = 0;  // a status clear: the radio whose flag drops when it is sent
    bool clears_alarm = false;
  };

  Json state_change(Radio& r);
  Json item_changed(Radio& r, UtcTime now);
  Json status_change(Radio& r, UtcTime now, const char* status, int action);
  Json voice_call(Radio& r, UtcTime now, bool end, const std::string& record_id);
  Json event(const char* name, Json args) const;

  std::vector<Radio> radios_;
  std::mt19937_64 rng_;
  Area area_;
  std::vector<FollowUp> follow_ups_;
  std::uint64_t record_counter_ = 0;
};

}  // namespace mra::sim
