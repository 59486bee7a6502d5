#pragma once

#include <vector>

#include "common/time_text.h"

namespace mra::testing {

// A wall time of Europe/Berlin and the instant it reads as.
struct BerlinWallTime {
  const char* what;
  int year;
  unsigned month;
  unsigned day;
  int hour;
  int minute;
  int second;
  common::UtcTime utc;
};

// Around Berlin's changes of 2024: 02:00 -> 03:00 on 31 March, 03:00 -> 02:00 on 27 October.
// A wall time in the gap or in the overlap takes the offset in force before the change.
inline std::vector<BerlinWallTime> berlin_dst_cases() {
  using common::make_utc;
  return {
      {"winter", 2024, 1, 15, 12, 0, 0, make_utc(2024, 1, 15, 11)},
      {"just before the gap", 2024, 3, 31, 1, 59, 59, make_utc(2024, 3, 31, 0, 59, 59)},
      {"the gap's first second", 2024, 3, 31, 2, 0, 0, make_utc(2024, 3, 31, 1)},
      {"in the gap", 2024, 3, 31, 2, 30, 0, make_utc(2024, 3, 31, 1, 30)},
      {"just after the gap", 2024, 3, 31, 3, 0, 0, make_utc(2024, 3, 31, 1)},
      {"summer", 2024, 7, 1, 12, 0, 0, make_utc(2024, 7, 1, 10)},
      {"just before the overlap", 2024, 10, 27, 1, 59, 59, make_utc(2024, 10, 26, 23, 59, 59)},
      {"the overlap's first second: the first", 2024, 10, 27, 2, 0, 0, make_utc(2024, 10, 27, 0)},
      {"twice: the first", 2024, 10, 27, 2, 30, 0, make_utc(2024, 10, 27, 0, 30)},
      {"just after the overlap", 2024, 10, 27, 3, 0, 0, make_utc(2024, 10, 27, 2)},
  };
}

}  // namespace mra::testing
