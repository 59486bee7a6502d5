#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "trbonet/local_zone.h"

namespace mra::trbonet {

// When in a year a zone changes its offset, in the form Windows keeps it (a SYSTEMTIME of a
// TIME_ZONE_INFORMATION): a date of that year (absolute), or the nth weekday of a month (week
// 5: the last one), at a time of day on the wall clock in force before the change.
struct TransitionRule {
  bool absolute = false;
  unsigned month = 0;    // 1..12; 0: no change
  unsigned day = 0;      // absolute: the day of the month; else the week, 1..5
  unsigned weekday = 0;  // 0: Sunday
  std::chrono::milliseconds time_of_day{};

  bool operator==(const TransitionRule&) const = default;
};

// One year of a zone's rules, as Windows keeps them: standard time at UTC - (bias +
// standard_bias), daylight time at UTC - (bias + daylight_bias) from daylight_start until
// standard_start. A zone without daylight time has no daylight_start month.
struct YearRules {
  std::chrono::minutes bias{};
  std::chrono::minutes standard_bias{};
  std::chrono::minutes daylight_bias{};
  TransitionRule standard_start;
  TransitionRule daylight_start;

  bool operator==(const YearRules&) const = default;
};

// Whether the rules can be read: months, weeks, weekdays and times in range, offsets within a
// day of UTC.
bool usable(const YearRules& rules);

// Wall-clock time to UTC under a zone's rules of the wall time's year and of the years around
// it (a change of offset between two years' rules takes effect at midnight of the new year).
// A gap or an overlap reads with the offset in force before the transition.
common::UtcTime rules_to_utc(LocalMicros wall, const YearRules& previous_year, const YearRules& year,
                             const YearRules& next_year);

// The system's zone as it reports itself: its name and its rules of the current year. A
// reading that differs from the one before means the zone (or its rules) changed.
struct SystemZoneReading {
  std::string name;
  YearRules current;
  bool daylight_time_disabled = false;  // the user turned off the automatic change

  bool operator==(const SystemZoneReading&) const = default;
};

// What the operating system tells of its own time zone (on Windows, its registry of zones,
// which Windows Update keeps current).
class SystemZoneSource {
 public:
  virtual ~SystemZoneSource() = default;

  // The zone the system is in now; nullopt when it has none.
  virtual std::optional<SystemZoneReading> current() const = 0;
  // That zone's rules for a year; nullopt when the system has none for it.
  virtual std::optional<YearRules> rules_for_year(const SystemZoneReading& zone, int year) const = 0;
};

// Reads wall times with the rules the system keeps for its current zone. The zone is asked
// of the system at every conversion, so a change of zone counts from the next date on; the
// rules of each year are kept until the zone changes or rules_refresh of the process's clock
// has passed, so that an update of the rules arrives without a restart. When the system has
// no zone, or no usable rules for the date's year, `fallback` reads the date (null: UTC).
class SystemRulesZone final : public LocalZone {
 public:
  static constexpr common::Duration rules_refresh = std::chrono::minutes(10);

  SystemRulesZone(std::unique_ptr<const SystemZoneSource> source, std::shared_ptr<const LocalZone> fallback);

  common::UtcTime to_utc(LocalMicros wall) const override;

 private:
  std::optional<YearRules> rules_for_year(int year) const;  // with mutex_ held

  std::unique_ptr<const SystemZoneSource> source_;
  std::shared_ptr<const LocalZone> fallback_;
  mutable std::mutex mutex_;
  mutable std::optional<SystemZoneReading> zone_;
  mutable common::SteadyTime read_at_{};
  mutable std::map<int, std::optional<YearRules>> years_;
  mutable bool warned_ = false;  // of rules missing, once per zone
};

}  // namespace mra::trbonet
