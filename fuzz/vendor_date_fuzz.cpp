// Arbitrary bytes as a vendor date: the wire text of a System.DateTime of each kind, the same
// as the value the client decodes and wrapped as a DateTimeEx, read into a UTC time in UTC
// and in a zone with daylight saving time; and eight bytes as ticks. What must hold: a text
// that reads writes back the same; ticks write a text that reads as the same ticks; a date
// from 1970 reads in UTC as its own fields to the millisecond, the same through DateTimeEx,
// and goes back to the SDK as the same date; in a zone, within a day of that; reading
// refuses a value only with the readers' error.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "common/log.h"
#include "common/time_text.h"
#include "sdk/runtime/date_time.h"
#include "sdk/runtime/errors.h"
#include "sdk/runtime/runtime.h"
#include "trbonet/assemblies.h"
#include "trbonet/clr_date.h"
#include "trbonet/errors.h"

namespace {

using namespace mra;
using sdk::DateTime;
using sdk::DateTimeKind;

void require(bool holds) {
  if (!holds) std::abort();
}

const date::time_zone* berlin = nullptr;

common::DateValue read(const sdk::Value& v, std::optional<trbonet::ClrZone> zone) {
  try {
    return trbonet::from_clr_date(v, zone);
  } catch (const trbonet::ReadError&) {
    std::abort();  // a date is always a date
  }
}

void check_text(std::string_view text, DateTimeKind kind) {
  const auto parsed = DateTime::parse_wire(text, kind);
  if (!parsed) return;
  require(parsed->wire_text() == text && parsed->kind() == kind);

  sdk::wire::Json j = {{"$date", std::string(text)}, {"kind", std::string(sdk::kind_name(kind))}};
  const sdk::Value value = sdk::wire::from_wire(j);
  require(value.as_date() == *parsed && sdk::wire::to_wire(value) == j);

  const common::DateValue utc = read(value, trbonet::ClrZone::utc());
  require(utc.has_value() == (parsed->year() >= 1970));
  if (!utc) return;
  // Its own fields, to the millisecond: the sub-millisecond ticks are dropped.
  const std::string shown = common::time_text(*utc);
  require(shown.substr(0, 19) == text.substr(0, 19));
  const auto micros = utc->time_since_epoch().count() % 1'000'000;
  require(micros == parsed->millisecond() * 1000);

  sdk::wire::Json ex = {{"$type", "DateTimeEx"}, {"UtcDateTime", {{"$date", std::string(text)}, {"kind", "Utc"}}}};
  require(read(sdk::wire::from_wire(ex), trbonet::ClrZone::local()) == utc);

  const auto back = trbonet::to_clr_date(*utc);
  require(back.has_value());
  require(read(*back, trbonet::ClrZone::utc()) == utc);

  if (berlin != nullptr) {
    const common::DateValue local = read(value, trbonet::ClrZone::of(berlin));
    require(local.has_value());
    const auto apart = *local - *utc;
    require(apart <= std::chrono::hours(24) && apart >= -std::chrono::hours(24));
  }
}

void check_ticks(std::int64_t ticks) {
  ticks = static_cast<std::int64_t>(static_cast<std::uint64_t>(ticks) % (DateTime::MAX_TICKS + 1));
  const DateTime d(ticks, DateTimeKind::Utc);
  const auto text = d.wire_text();
  const auto again = DateTime::parse_wire(text, DateTimeKind::Utc);
  require(again && again->ticks() == ticks);
  // Through a UTC time point: microseconds kept.
  require(DateTime::from_sys_time(d.as_sys_time()).ticks() == ticks - ticks % 10);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::root().set_level(log::Level::critical);
  trbonet::load_assemblies(MRA_FUZZ_SDK_LIB_DIR);
  try {
    berlin = date::locate_zone("Europe/Berlin");
  } catch (const std::exception&) {
    berlin = nullptr;  // no zone database here: UTC only
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto kind : {DateTimeKind::Utc, DateTimeKind::Local, DateTimeKind::Unspecified}) check_text(text, kind);
  if (size >= 8) {
    std::int64_t ticks = 0;
    std::memcpy(&ticks, data, sizeof ticks);
    check_ticks(ticks);
  }
  return 0;
}
