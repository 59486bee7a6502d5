/*
 * Reads vendor date objects into UTC times and builds vendor dates from UTC times. On the way in,
 * the calendar fields are fetched by member name, range-checked and joined into a wall time, which
 * a ClrZone then turns into UTC. On the way out, a TimeArg is split into fields for the
 * System.DateTime constructor. A null zone pointer inside ClrZone stands for UTC.
 */
#include "trbonet/clr_date.h"

#include <iostream>
#include <limits>
#include <optional>
#include <string>

#include "sdk/runtime/errors.h"
#include "sdk/runtime/registry.h"
#include "sdk/runtime/type.h"
#include "trbonet/errors.h"
#include "trbonet/iana_zone.h"

namespace mra::trbonet {

using namespace std::chrono;

namespace {

// A missing member, a value that is not an integer and a number outside low..high (both ends
// allowed) all end as ReadError, so the caller can narrow the result without another check.
std::int64_t field(const sdk::Value& date, const char* name, std::int64_t low, std::int64_t high) {
  sdk::Value v;
  try {
    v = date.get(name);
  } catch (const sdk::SdkError& e) {
    throw ReadError(std::string("Not a date: ") + e.what());
  }
  if (v.kind() != sdk::Value::Kind::Integer) {
    throw ReadError(std::string("Not a date: ") + name + " is " + v.type_name());
  }
  const auto n = v.as_int();
  if (n < low || n > high) throw ReadError(std::string("Not a date: ") + name + " " + std::to_string(n) + " out of range");
  return n;
}

}  // namespace

ClrZone ClrZone::utc() { return ClrZone(nullptr); }

ClrZone ClrZone::local() { return ClrZone(machine_zone()); }

ClrZone ClrZone::of(const date::time_zone* zone) {
  return ClrZone(zone != nullptr ? std::make_shared<IanaZone>(*zone) : nullptr);
}

ClrZone ClrZone::of(std::shared_ptr<const LocalZone> zone) { return ClrZone(std::move(zone)); }

common::UtcTime ClrZone::to_utc(LocalMicros wall) const {
  if (zone_ == nullptr) return common::UtcTime{wall.time_since_epoch()};
  return zone_->to_utc(wall);
}

TimeArg TimeArg::with_offset(LocalMicros wall, minutes utc_offset) {
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 12:00 at +120 minutes
  // becomes 10:00 UTC.
  return TimeArg(common::UtcTime{wall.time_since_epoch()} - utc_offset);
}

TimeArg TimeArg::naive(LocalMicros wall) {
  TimeArg t;
  t.utc_ = common::UtcTime{wall.time_since_epoch()};
  t.naive_ = true;
  return t;
}

common::DateValue from_clr_date(const sdk::Value& date_value, std::optional<ClrZone> zone) {
  sdk::Value date = date_value;
  if (date.has("UtcDateTime")) {
    date = date.get("UtcDateTime");
    zone = ClrZone::utc();
  }
  // The whole Int32 range is accepted here so that a year such as 1 reaches the next test and
  // gives no date, before the other members are read, instead of a ReadError.
  const auto y = field(date, "Year", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
  if (y < 1970) return std::nullopt;
  if (y > 9999) throw ReadError("Not a date: Year " + std::to_string(y) + " out of range");
  const auto mo = field(date, "Month", 1, 12);
  const auto d = field(date, "Day", 1, 31);
  const auto h = field(date, "Hour", 0, 23);
  const auto mi = field(date, "Minute", 0, 59);
  const auto s = field(date, "Second", 0, 59);
  const auto ms = field(date, "Millisecond", 0, 999);
  const year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Each field can be in its own range while the date does not exist, as with 31 April.
  if (!ymd.ok()) throw ReadError("Not a date: day is out of range for month");
  const LocalMicros wall{(sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms}).time_since_epoch()};
  return (zone ? *zone : ClrZone::local()).to_utc(wall);
}

common::DateValue naive_utc_from_clr_date(const sdk::Value& date) { return from_clr_date(date, ClrZone::utc()); }

std::optional<sdk::Value> to_clr_date(const TimeArg& time) {
  if (time.is_naive()) throw ValueError("Stubbornly refusing to convert a naive date.");
  const common::UtcTime t = time.utc();
  // floor, unlike truncation, keeps the time of day non-negative before 1970: one microsecond
  // before the epoch becomes 1969-12-31 23:59:59.999999.
  const auto day_point = floor<days>(t);
  const year_month_day ymd{day_point};
  const hh_mm_ss<microseconds> tod{t - day_point};
  const auto as_int32 = [](long long n) -> sdk::Value {
    // Each field goes to the runtime as a System.Int32.
    return sdk::registry().type("System.Int32")->construct({sdk::Value(n)});
  };
  try {
    const auto utc_kind = sdk::registry().enum_type("System.DateTimeKind")->member("Utc");
    return sdk::registry().type("System.DateTime")->construct(
        {as_int32(static_cast<int>(ymd.year())), as_int32(static_cast<unsigned>(ymd.month())),
         as_int32(static_cast<unsigned>(ymd.day())), as_int32(tod.hours().count()), as_int32(tod.minutes().count()),
         as_int32(tod.seconds().count()), as_int32(duration_cast<milliseconds>(tod.subseconds()).count()), utc_kind});
  } catch (const sdk::ArgumentError& e) {
    // Exceptions of other types pass through to the caller.
    std::cout << e.what() << std::endl;
    return std::nullopt;
  }
}

}  // namespace mra::trbonet
