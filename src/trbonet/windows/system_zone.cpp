#include <windows.h>

#include <cwchar>
#include <exception>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "common/windows/wide_text.h"
#include "trbonet/iana_zone.h"
#include "trbonet/local_zone.h"
#include "trbonet/system_rules_zone.h"

namespace mra::trbonet {

namespace {

using namespace std::chrono;

TransitionRule rule_of(const SYSTEMTIME& t) {
  TransitionRule rule;
  rule.absolute = t.wYear != 0;
  rule.month = t.wMonth;
  rule.day = t.wDay;
  rule.weekday = t.wDayOfWeek;
  rule.time_of_day = hours{t.wHour} + minutes{t.wMinute} + seconds{t.wSecond} + milliseconds{t.wMilliseconds};
  return rule;
}

template <typename ZoneInformation>
YearRules rules_of(const ZoneInformation& z) {
  YearRules rules;
  rules.bias = minutes{z.Bias};
  rules.standard_bias = minutes{z.StandardBias};
  rules.daylight_bias = minutes{z.DaylightBias};
  rules.standard_start = rule_of(z.StandardDate);
  rules.daylight_start = rule_of(z.DaylightDate);
  return rules;
}

// Windows' own zone: the one set in Date & Time, with the rules of its entry in the registry's
// "Time Zones" (its "Dynamic DST" years included), which Windows Update keeps current.
class WindowsZoneSource final : public SystemZoneSource {
 public:
  std::optional<SystemZoneReading> current() const override {
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return std::nullopt;
    return SystemZoneReading{common::windows::narrow(zone.TimeZoneKeyName), rules_of(zone),
                             zone.DynamicDaylightTimeDisabled != FALSE};
  }

  std::optional<YearRules> rules_for_year(const SystemZoneReading& zone, int year) const override {
    if (zone.daylight_time_disabled) {
      // Standard time all year, as the system clock keeps it.
      YearRules rules = zone.current;
      rules.standard_start = {};
      rules.daylight_start = {};
      return rules;
    }
    // A zone without a key name has no years of its own: this year's rules stand for all.
    if (zone.name.empty()) return zone.current;
    if (year < 1 || year > 0xFFFF) return std::nullopt;
    DYNAMIC_TIME_ZONE_INFORMATION key{};
    const std::wstring name = common::windows::wide(zone.name);
    if (name.size() >= std::size(key.TimeZoneKeyName)) return std::nullopt;
    std::wmemcpy(key.TimeZoneKeyName, name.c_str(), name.size() + 1);
    TIME_ZONE_INFORMATION rules{};
    if (::GetTimeZoneInformationForYear(static_cast<USHORT>(year), &key, &rules) == FALSE) return std::nullopt;
    return rules_of(rules);
  }
};

// For a zone Windows names but has no rules for: the zone windowsZones.xml maps its name to,
// in the database the program brings.
class MappedZone final : public LocalZone {
 public:
  common::UtcTime to_utc(LocalMicros wall) const override {
    try {
      return IanaZone(*date::current_zone()).to_utc(wall);
    } catch (const std::exception&) {
      return common::UtcTime{wall.time_since_epoch()};
    }
  }
};

}  // namespace

std::shared_ptr<const LocalZone> system_zone() {
  static const auto zone =
      std::make_shared<const SystemRulesZone>(std::make_unique<WindowsZoneSource>(), std::make_shared<MappedZone>());
  return zone;
}

}  // namespace mra::trbonet
