#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <date/tz.h>

#include "common/time_text.h"
#include "sdk/runtime/value.h"
#include "trbonet/local_zone.h"

namespace mra::trbonet {

// The zone whose wall clock a vendor date's fields are read in.
class ClrZone {
 public:
  static ClrZone utc();
  // The machine's local zone (machine_zone()): $TZ when it names a zone of the database,
  // else the system's zone, else UTC. Asked for on each call, so TZ set by a test before it
  // reads dates is honoured.
  static ClrZone local();
  static ClrZone of(const date::time_zone* zone);
  static ClrZone of(std::shared_ptr<const LocalZone> zone);

  // Wall-clock time to UTC. A wall time that falls in a gap or an overlap takes the offset in
  // force before the transition (the first occurrence), never an error.
  common::UtcTime to_utc(LocalMicros wall) const;

 private:
  explicit ClrZone(std::shared_ptr<const LocalZone> zone) : zone_(std::move(zone)) {}
  std::shared_ptr<const LocalZone> zone_;  // null: UTC
};

// A time handed to the client for the SDK: either zone-aware (an instant, possibly given as a
// wall time with its UTC offset) or naive (a wall time with no zone), which the conversion
// to the SDK's date refuses. A UtcTime converts implicitly: it is zone-aware by construction.
class TimeArg {
 public:
  TimeArg(common::UtcTime utc) : utc_(utc) {}  // NOLINT: a UTC time is always aware
  static TimeArg with_offset(LocalMicros wall, std::chrono::minutes utc_offset);
  static TimeArg naive(LocalMicros wall);

  bool is_naive() const { return naive_; }
  // The instant; only for an aware time.
  common::UtcTime utc() const { return utc_; }

 private:
  TimeArg() = default;
  common::UtcTime utc_{};
  bool naive_ = false;
};

// A vendor date (any value with Year, Month, Day, Hour, Minute, Second and Millisecond) read
// as a UTC time. A date with a UtcDateTime member (DateTimeEx) is read through that member in
// UTC whatever zone is asked for. A Year before 1970 (the SDK's zero date) gives no date.
// Without a zone the machine's local zone is used. Sub-millisecond ticks are dropped and the
// date's own kind marker is not consulted. Throws ReadError for a value that is no date.
common::DateValue from_clr_date(const sdk::Value& date, std::optional<ClrZone> zone = std::nullopt);

// from_clr_date in UTC.
common::DateValue naive_utc_from_clr_date(const sdk::Value& date);

// An aware time as the SDK's System.DateTime of kind Utc, to the whole millisecond (rounded
// down). Throws ValueError "Stubbornly refusing to convert a naive date." for a naive time.
// When the runtime refuses the fields (a year outside its range), prints its error on
// standard output and gives nullopt.
std::optional<sdk::Value> to_clr_date(const TimeArg& time);

}  // namespace mra::trbonet
