#include "trbonet/system_rules_zone.h"

#include <array>
#include <cstddef>
#include <utility>

#include "common/log.h"

namespace mra::trbonet {

using std::chrono::milliseconds;
using std::chrono::minutes;

namespace {

minutes standard_offset(const YearRules& r) { return -(r.bias + r.standard_bias); }
minutes daylight_offset(const YearRules& r) { return -(r.bias + r.daylight_bias); }

bool usable(const TransitionRule& rule) {
  if (rule.month == 0) return true;
  const unsigned last_day = rule.absolute ? 31 : 5;
  return rule.month <= 12 && rule.day >= 1 && rule.day <= last_day && rule.weekday <= 6 &&
         rule.time_of_day >= milliseconds{0} && rule.time_of_day < date::days{1};
}

// The wall time of a rule's change in a year.
LocalMicros wall_time_in(const TransitionRule& rule, int y) {
  const date::year_month ym{date::year{y}, date::month{rule.month}};
  date::local_days day;
  if (rule.absolute) {
    // A day the month lacks in this year (29 February) is taken as its last.
    const date::year_month_day ymd{ym / date::day{rule.day}};
    day = date::local_days{ymd.ok() ? ymd : date::year_month_day{ym / date::last}};
  } else if (rule.day >= 5) {
    day = date::local_days{ym / date::weekday{rule.weekday}[date::last]};
  } else {
    day = date::local_days{ym / date::weekday{rule.weekday}[rule.day]};
  }
  return LocalMicros{day} + rule.time_of_day;
}

// Midnight starting 1 January.
LocalMicros new_year(int y) { return LocalMicros{date::local_days{date::year{y} / date::January / 1}}; }

int year_of(LocalMicros wall) { return static_cast<int>(date::year_month_day{date::floor<date::days>(wall)}.year()); }

common::UtcTime as_if_utc(LocalMicros wall) { return common::UtcTime{wall.time_since_epoch()}; }

struct Transition {
  common::UtcTime at;
  minutes before;
  minutes after;
};

// The changes of offset of a few consecutive years, in order.
class Transitions {
 public:
  explicit Transitions(minutes offset) : offset_(offset) {}

  // The changes of one year, after a change at its midnight when its rules start the year at
  // another offset than the year before ended with.
  void add_year(const YearRules& r, int y) {
    const minutes standard = standard_offset(r);
    const minutes daylight = daylight_offset(r);
    const bool has_daylight_time = r.daylight_start.month != 0 && r.standard_start.month != 0;
    const LocalMicros daylight_from = has_daylight_time ? wall_time_in(r.daylight_start, y) : LocalMicros{};
    const LocalMicros standard_from = has_daylight_time ? wall_time_in(r.standard_start, y) : LocalMicros{};
    if (!has_daylight_time || daylight_from == standard_from || standard == daylight) {
      change_at(as_if_utc(new_year(y)) - offset_, standard);
      return;
    }
    // Daylight time over the turn of the year (the southern hemisphere) starts the year.
    const bool northern = daylight_from < standard_from;
    change_at(as_if_utc(new_year(y)) - offset_, northern ? standard : daylight);
    if (northern) {
      change_at(as_if_utc(daylight_from) - standard, daylight);
      change_at(as_if_utc(standard_from) - daylight, standard);
    } else {
      change_at(as_if_utc(standard_from) - daylight, standard);
      change_at(as_if_utc(daylight_from) - standard, daylight);
    }
  }

  // The offset in force before any change at that wall time: before a gap for a wall time in
  // it, the first of the two for a wall time an overlap repeats.
  common::UtcTime to_utc(LocalMicros wall) const {
    const common::UtcTime t = as_if_utc(wall);
    for (std::size_t i = 0; i < count_; ++i) {
      const Transition& change = changes_[i];
      if (t - change.before < change.at) return t - change.before;
      if (t - change.after < change.at) return t - change.before;  // in the gap
    }
    return t - offset_;
  }

 private:
  void change_at(common::UtcTime at, minutes after) {
    if (after == offset_ || count_ == changes_.size()) return;
    changes_[count_++] = Transition{at, offset_, after};
    offset_ = after;
  }

  std::array<Transition, 9> changes_{};  // three years of a midnight change and two others
  std::size_t count_ = 0;
  minutes offset_;
};

// The offset a year's rules are at on 1 January.
minutes new_year_offset(const YearRules& r, int y) {
  const bool has_daylight_time = r.daylight_start.month != 0 && r.standard_start.month != 0;
  if (has_daylight_time && wall_time_in(r.standard_start, y) < wall_time_in(r.daylight_start, y)) {
    return daylight_offset(r);
  }
  return standard_offset(r);
}

}  // namespace

bool usable(const YearRules& rules) {
  const auto within_a_day = [](minutes offset) { return offset > -date::days{1} && offset < date::days{1}; };
  return usable(rules.standard_start) && usable(rules.daylight_start) && within_a_day(standard_offset(rules)) &&
         within_a_day(daylight_offset(rules));
}

common::UtcTime rules_to_utc(LocalMicros wall, const YearRules& previous_year, const YearRules& this_year,
                             const YearRules& next_year) {
  const int y = year_of(wall);
  Transitions changes(new_year_offset(previous_year, y - 1));
  changes.add_year(previous_year, y - 1);
  changes.add_year(this_year, y);
  changes.add_year(next_year, y + 1);
  return changes.to_utc(wall);
}

SystemRulesZone::SystemRulesZone(std::unique_ptr<const SystemZoneSource> source, std::shared_ptr<const LocalZone> fallback)
    : source_(std::move(source)), fallback_(std::move(fallback)) {}

std::optional<YearRules> SystemRulesZone::rules_for_year(int year) const {
  if (const auto known = years_.find(year); known != years_.end()) return known->second;
  std::optional<YearRules> rules = source_->rules_for_year(*zone_, year);
  if (rules && !usable(*rules)) rules.reset();
  years_.emplace(year, rules);
  return rules;
}

common::UtcTime SystemRulesZone::to_utc(LocalMicros wall) const {
  const int y = year_of(wall);
  std::optional<SystemZoneReading> reading = source_->current();
  std::optional<YearRules> previous_year;
  std::optional<YearRules> this_year;
  std::optional<YearRules> next_year;
  std::string warning;
  {
    std::lock_guard lock(mutex_);
    const common::SteadyTime now = common::clock().steady_now();
    const bool changed = reading != zone_;
    if (changed || now - read_at_ >= rules_refresh || now < read_at_) {
      if (changed) warned_ = false;
      zone_ = std::move(reading);
      read_at_ = now;
      years_.clear();
    }
    if (zone_) {
      this_year = rules_for_year(y);
      if (this_year) {
        previous_year = rules_for_year(y - 1);
        next_year = rules_for_year(y + 1);
      }
    }
    if (!this_year && !warned_) {
      warned_ = true;
      warning = zone_ ? "The system's time zone \"" + zone_->name + "\" has no rules for " + std::to_string(y)
                      : std::string("The system has no time zone");
    }
  }
  if (!warning.empty()) {
    log::get("trbonet.zone").warning("{}; local dates are read with the time zone data the program brings, or in UTC",
                                     warning);
  }
  if (!this_year) return fallback_ ? fallback_->to_utc(wall) : as_if_utc(wall);
  return rules_to_utc(wall, previous_year.value_or(*this_year), *this_year, next_year.value_or(*this_year));
}

}  // namespace mra::trbonet
