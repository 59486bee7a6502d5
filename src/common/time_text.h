#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace mra::common {

// Every time inside the agent is UTC with microsecond precision.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// A date member of a record or event: a UTC time, or "no date" (the vendor's zero date).
using DateValue = std::optional<UtcTime>;

// The earliest representable time, 0001-01-01T00:00:00+00:00.
UtcTime earliest_time();
// 1970-01-01T00:00:00+00:00.
UtcTime epoch_time();

// Builds a UTC time from its calendar fields; handy in tests and readers.
UtcTime make_utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                 int second = 0, long microsecond = 0);

// "2024-03-05T07:08:09+00:00", with ".ffffff" only when the microseconds are not zero.
// Years 1 to 9999.
std::string time_text(UtcTime t);

// "[-]D day[s], H:MM:SS[.ffffff]": days floored, the time part the non-negative remainder.
std::string duration_text(std::chrono::microseconds d);

}  // namespace mra::common
