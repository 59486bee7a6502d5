/*
 * Checks how SystemRulesZone turns wall times into UTC from the rules a system reports for its
 * zone. FakeZoneSource stands between the zone under test and a FakeSystem, which the test keeps a
 * share of, so a change made after the zone was built is seen by its next reads. The results are
 * compared with the zone database, with the shared Berlin cases and with instants worked out by
 * hand. Time comes from a fake clock, so the refresh of the rules happens only when a test moves
 * it.
 */
#include "trbonet/system_rules_zone.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "berlin_dst_cases.h"
#include "common/clock.h"
#include "fake_clock.h"
#include "trbonet/iana_zone.h"
#include "trbonet/zone_database.h"

namespace mra::trbonet {
namespace {

using common::make_utc;
using namespace std::chrono;

// Builds a wall time with no zone attached: the start of the local day plus the time of day.
// Nothing adjusts it for gaps or overlaps, so a time the clocks skip can be written as well.
LocalMicros wall(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return LocalMicros{date::local_days{date::year{y} / date::month{mo} / date::day{d}}} + hours{h} + minutes{mi} + seconds{s};
}

// The rule names a Sunday, day 0 of the week, by its place in the month, and 5 stands for the last
// one. nth_sunday(10, 5, 3h) is the last Sunday of October at 03:00, which is 27 October in 2024.
TransitionRule nth_sunday(unsigned month, unsigned week, hours at) { return {false, month, week, 0, at}; }

// A bias is what must be added to local time to get UTC, so zones east of Greenwich have negative
// ones: -60 is UTC+1, and a daylight bias of -60 on top makes UTC+2. With the transitions left at
// their defaults, the zone has no daylight time.
YearRules rules(int bias, int daylight_bias = 0, TransitionRule standard_start = {}, TransitionRule daylight_start = {}) {
  return {minutes{bias}, minutes{0}, minutes{daylight_bias}, standard_start, daylight_start};
}

// The rules Windows keeps for these zones in 2024 (and since 2008 in all of them).
const YearRules w_europe = rules(-60, -60, nth_sunday(10, 5, 3h), nth_sunday(3, 5, 2h));
// A bias of 300 is UTC-5, and 300 - 60 = 240 in daylight time is UTC-4.
const YearRules us_eastern = rules(300, -60, nth_sunday(11, 1, 2h), nth_sunday(3, 2, 2h));
// In the southern hemisphere standard time starts in April and daylight time in October, so the
// year both begins and ends in daylight time.
const YearRules aus_eastern = rules(-600, -60, nth_sunday(4, 1, 3h), nth_sunday(10, 1, 2h));
// Here the change is only half an hour, from UTC+10:30 to UTC+11.
const YearRules lord_howe = rules(-630, -30, nth_sunday(4, 1, 2h), nth_sunday(10, 1, 2h));
const YearRules tokyo = rules(-540);

// A system whose zone and rules a test sets and changes.
struct FakeSystem {
  // Empty when the system can name no zone.
  std::optional<SystemZoneReading> zone;
  std::map<std::string, YearRules> every_year;            // by zone name
  std::map<std::pair<std::string, int>, YearRules> years;  // exceptions, by zone name and year
  // Counts the calls of rules_for_year, so a test can tell rules kept by the zone from rules read
  // again.
  int rule_reads = 0;
};

// Answers from the shared FakeSystem at the time of the call and keeps nothing itself, so whatever
// is remembered between two readings is remembered by SystemRulesZone.
class FakeZoneSource final : public SystemZoneSource {
 public:
  explicit FakeZoneSource(std::shared_ptr<FakeSystem> system) : system_(std::move(system)) {}

  std::optional<SystemZoneReading> current() const override { return system_->zone; }

  std::optional<YearRules> rules_for_year(const SystemZoneReading& zone, int year) const override {
    ++system_->rule_reads;
    // An exception for the year wins over the zone's general rules. A name found in neither map
    // has no rules, which is how a test makes a zone unknown.
    if (const auto it = system_->years.find({zone.name, year}); it != system_->years.end()) return it->second;
    if (const auto it = system_->every_year.find(zone.name); it != system_->every_year.end()) return it->second;
    return std::nullopt;
  }

 private:
  std::shared_ptr<FakeSystem> system_;
};

class SystemRulesZoneTest : public ::testing::Test {
 protected:
  // Tests of this fixture call date::locate_zone, so the zone database has to be ready before they
  // start.
  void SetUp() override { prepare_zone_database(); }

  // A system in zone `name`, with `rules` for every year.
  SystemRulesZone zone_in(const std::string& name, const YearRules& rules,
                          std::shared_ptr<const LocalZone> fallback = nullptr) {
    // The rules go in twice: as what the zone reports of itself now, and as the answer for a given
    // year.
    system_->zone = SystemZoneReading{name, rules, false};
    system_->every_year[name] = rules;
    return SystemRulesZone(std::make_unique<FakeZoneSource>(system_), std::move(fallback));
  }

  std::shared_ptr<FakeSystem> system_ = std::make_shared<FakeSystem>();
  testing::FakeClock clock_;
  // Declared after clock_, so the override ends before the clock it points to is destroyed.
  common::ClockOverride clock_guard_{clock_};
};

TEST_F(SystemRulesZoneTest, ReadsEveryWallTimeOfAYearAsTheZoneDatabaseDoes) {
  // Every quarter hour from the last days of 2023 to the first of 2025: the gaps and overlaps
  // of both hemispheres, a half-hour change, and a zone without daylight time.
  const std::pair<const char*, YearRules> zones[] = {{"Europe/Berlin", w_europe},
                                                     {"America/New_York", us_eastern},
                                                     {"Australia/Sydney", aus_eastern},
                                                     {"Australia/Lord_Howe", lord_howe},
                                                     {"Asia/Tokyo", tokyo}};
  for (const auto& [name, year_rules] : zones) {
    const SystemRulesZone system = zone_in(name, year_rules);
    const IanaZone database(*date::locate_zone(name));
    int differences = 0;
    // The range is 373 days of 96 quarter hours, 35808 wall times for a zone. It stops at five
    // differences, so one wrong rule does not flood the output.
    for (LocalMicros w = wall(2023, 12, 28); w < wall(2025, 1, 4) && differences < 5; w += 15min) {
      const auto expected = database.to_utc(w);
      const auto got = system.to_utc(w);
      if (got != expected) {
        ++differences;
        ADD_FAILURE() << name << " " << date::format("%F %T", w) << ": " << common::time_text(got) << ", the database "
                      << common::time_text(expected);
      }
    }
  }
}

TEST_F(SystemRulesZoneTest, GapsAndOverlapsTakeTheEarlierOffset) {
  const SystemRulesZone system = zone_in("W. Europe Standard Time", w_europe);
  for (const auto& c : testing::berlin_dst_cases()) {
    EXPECT_EQ(system.to_utc(wall(c.year, c.month, c.day, c.hour, c.minute, c.second)), c.utc) << c.what;
  }
}

TEST_F(SystemRulesZoneTest, AChangeOfOffsetBetweenTwoYearsTakesEffectAtTheNewYear) {
  // A zone that moves from UTC+3 to UTC+4 with 2020, and back with 2021.
  const SystemRulesZone system = zone_in("Moving", rules(-180));
  // In 2020 the clocks jump from 00:00 to 01:00 on 1 January, so 00:30 does not exist and the old
  // UTC+3 puts it at 21:30 the day before. At the end of 2020 they go back an hour, so 23:30 comes
  // twice: at 19:30 UTC with UTC+4 and at 20:30 with UTC+3, and the first counts.
  system_->years[{"Moving", 2020}] = rules(-240);
  const struct {
    LocalMicros wall;
    common::UtcTime utc;
  } cases[] = {
      {wall(2019, 12, 31, 23, 59), make_utc(2019, 12, 31, 20, 59)},
      {wall(2020, 1, 1, 0, 30), make_utc(2019, 12, 31, 21, 30)},  // in the gap: the old offset
      {wall(2020, 1, 1, 1, 0), make_utc(2019, 12, 31, 21)},
      {wall(2020, 12, 31, 23, 30), make_utc(2020, 12, 31, 19, 30)},  // repeated: the first
      {wall(2021, 1, 1, 0, 0), make_utc(2020, 12, 31, 21)},  // back to +3
  };
  for (const auto& c : cases) EXPECT_EQ(system.to_utc(c.wall), c.utc) << date::format("%F %T", c.wall);
}

// The fake clock does not move in this test, so the new zone is noticed at the next conversion and
// not by the timed refresh. Noon is 10:00 UTC at UTC+2, 16:00 at UTC-4 and 17:00 at UTC-5.
TEST_F(SystemRulesZoneTest, FollowsAChangeOfTheSystemsZoneFromTheNextDateOn) {
  const SystemRulesZone system = zone_in("W. Europe Standard Time", w_europe);
  const LocalMicros noon = wall(2024, 7, 1, 12);
  EXPECT_EQ(system.to_utc(noon), make_utc(2024, 7, 1, 10));
  system_->every_year["Eastern Standard Time"] = us_eastern;
  system_->zone = SystemZoneReading{"Eastern Standard Time", us_eastern, false};
  EXPECT_EQ(system.to_utc(noon), make_utc(2024, 7, 1, 16));
  // The same zone with its automatic daylight time turned off is another reading of the zone.
  system_->zone->daylight_time_disabled = true;
  system_->every_year["Eastern Standard Time"] = rules(300);
  EXPECT_EQ(system.to_utc(noon), make_utc(2024, 7, 1, 17));
}

TEST_F(SystemRulesZoneTest, ARuleUpdateOfTheSameZoneCountsOnceTheRulesAreReadAgain) {
  const SystemRulesZone system = zone_in("W. Europe Standard Time", w_europe);
  const LocalMicros noon = wall(2031, 7, 1, 12);
  EXPECT_EQ(system.to_utc(noon), make_utc(2031, 7, 1, 10));
  // The update gives 2031 no daylight time; this year's rules, which the zone reports of
  // itself, stay as they were.
  system_->years[{"W. Europe Standard Time", 2031}] = rules(-60);
  const int reads = system_->rule_reads;
  // One microsecond short of the refresh the old answer must stand, with no new read of the rules.
  // The next microsecond completes the interval, and noon moves from UTC+2 to UTC+1, from 10:00 to
  // 11:00 UTC.
  clock_.advance(SystemRulesZone::rules_refresh - 1us);
  EXPECT_EQ(system.to_utc(noon), make_utc(2031, 7, 1, 10));
  EXPECT_EQ(system_->rule_reads, reads) << "read again before the refresh";
  clock_.advance(1us);
  EXPECT_EQ(system.to_utc(noon), make_utc(2031, 7, 1, 11));
}

TEST_F(SystemRulesZoneTest, WithoutAZoneOrUsableRulesTheFallbackReads) {
  const auto fallback = std::make_shared<IanaZone>(*date::locate_zone("Asia/Tokyo"));
  const SystemRulesZone system = zone_in("W. Europe Standard Time", w_europe, fallback);
  const LocalMicros noon = wall(2024, 7, 1, 12);
  const auto from_tokyo = make_utc(2024, 7, 1, 3);
  EXPECT_EQ(system.to_utc(noon), make_utc(2024, 7, 1, 10));

  // Three readings that cannot be used: a sixth week, where 5 already means the last, a thirteenth
  // month, and an offset of a whole day.
  YearRules bad_week = w_europe;
  bad_week.daylight_start.day = 6;
  YearRules bad_month = w_europe;
  bad_month.standard_start.month = 13;
  YearRules bad_offset = w_europe;
  bad_offset.bias = -hours{24};
  for (const YearRules& bad : {bad_week, bad_month, bad_offset}) {
    system_->zone = SystemZoneReading{"Broken", bad, false};
    system_->every_year["Broken"] = bad;
    EXPECT_EQ(system.to_utc(noon), from_tokyo);
    // Going back to a good zone in each round shows that the fallback serves only while the rules
    // are unusable.
    system_->zone = SystemZoneReading{"W. Europe Standard Time", w_europe, false};
    EXPECT_EQ(system.to_utc(noon), make_utc(2024, 7, 1, 10));
  }
  // The zone's own reading is fine here, but the source has no rules under this name, so
  // rules_for_year returns nothing and the fallback answers.
  system_->zone = SystemZoneReading{"Not in the registry", w_europe, false};
  EXPECT_EQ(system.to_utc(noon), from_tokyo);
  system_->zone.reset();
  EXPECT_EQ(system.to_utc(noon), from_tokyo);

  // With neither a zone nor a fallback the wall time is taken as UTC, so noon stays 12:00.
  const SystemRulesZone without_fallback(std::make_unique<FakeZoneSource>(system_), nullptr);
  EXPECT_EQ(without_fallback.to_utc(noon), make_utc(2024, 7, 1, 12));
}

}  // namespace
}  // namespace mra::trbonet
