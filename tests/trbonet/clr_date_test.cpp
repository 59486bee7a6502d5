/*
 * Tests the conversion between the runtime's dates and UTC instants in both directions. Reading
 * takes the date's wall time as UTC, as local time or as that of a given zone, and gives no date
 * before 1970; writing gives a UTC date cut to the millisecond. Tests that depend on the local
 * zone set TZ through TzOverride, which puts the old value back at the end of its scope.
 */
#include "trbonet/clr_date.h"

#include <gtest/gtest.h>

#include "berlin_dst_cases.h"
#include "environment.h"
#include "sdk/runtime/runtime.h"
#include "test_objects.h"
#include "trbonet/errors.h"
#include "trbonet/zone_database.h"

namespace mra::trbonet {
namespace {

using common::make_utc;
using testing::berlin_dst_cases;
using namespace std::chrono;

// A runtime date from its parts, marked Local unless a test says otherwise.
sdk::Value dt(int y, int mo, int d, int h, int mi, int s, int ms, sdk::DateTimeKind kind = sdk::DateTimeKind::Local) {
  return sdk::DateTime::from_parts(y, mo, d, h, mi, s, ms, kind);
}

// A wall time with no zone attached, to the microsecond; the test adds an offset or leaves it
// naive.
LocalMicros wall(int y, unsigned mo, unsigned d, int h, int mi, int s, long us) {
  return LocalMicros{(date::local_days{date::year{y} / date::month{mo} / date::day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{us})
                         .time_since_epoch()};
}

class ClrDateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::load_test_assemblies();
    prepare_zone_database();
  }
};

TEST_F(ClrDateTest, ReadsInUtcOrInTheLocalZone) {
  const sdk::Value d = dt(2020, 6, 1, 12, 0, 0, 250);
  EXPECT_EQ(naive_utc_from_clr_date(d), make_utc(2020, 6, 1, 12, 0, 0, 250000));
  {
    testing::TzOverride tz("Etc/GMT-2");  // two hours ahead of UTC
    EXPECT_EQ(from_clr_date(d), make_utc(2020, 6, 1, 10, 0, 0, 250000));
    // The kind marker is not consulted: a date marked Utc is still read as local time.
    EXPECT_EQ(from_clr_date(dt(2020, 6, 1, 12, 0, 0, 250, sdk::DateTimeKind::Utc)), make_utc(2020, 6, 1, 10, 0, 0, 250000));
    EXPECT_EQ(from_clr_date(d, ClrZone::utc()), make_utc(2020, 6, 1, 12, 0, 0, 250000));
  }
  {
    // The sign in these zone names is reversed: GMT+5 lies five hours behind UTC, so local 12:00
    // is 17:00 UTC.
    testing::TzOverride tz(":Etc/GMT+5");
    EXPECT_EQ(from_clr_date(d), make_utc(2020, 6, 1, 17, 0, 0, 250000));
  }
}

TEST_F(ClrDateTest, DropsTicksBelowAMillisecond) {
  // A tick is 100 ns, so a millisecond has 10,000 of them; 9999 more is the most that must still
  // be dropped.
  const sdk::Value d = sdk::DateTime(dt(2020, 6, 1, 12, 0, 0, 250).as_date().ticks() + 9999, sdk::DateTimeKind::Utc);
  EXPECT_EQ(naive_utc_from_clr_date(d), make_utc(2020, 6, 1, 12, 0, 0, 250000));
}

TEST_F(ClrDateTest, DatesBefore1970AreNoDate) {
  EXPECT_EQ(naive_utc_from_clr_date(sdk::DateTime()), std::nullopt);
  EXPECT_EQ(naive_utc_from_clr_date(dt(1969, 12, 31, 23, 59, 59, 999)), std::nullopt);
  // The limit itself is a date: the first moment of 1970 is read, the millisecond before it is
  // not.
  EXPECT_EQ(naive_utc_from_clr_date(dt(1970, 1, 1, 0, 0, 0, 0)), make_utc(1970, 1, 1));
}

TEST_F(ClrDateTest, DateTimeExIsReadThroughItsUtcInstant) {
  // Two hours east of UTC, in a form both the POSIX and the Windows C library read.
  testing::TzOverride tz("XST-2");
  const sdk::Value ex = sdk::registry().type("NS.Time.DateTimeEx")->construct({dt(2020, 6, 1, 12, 0, 0, 250)});
  // Made from local 12:00 at UTC+2; read as its UTC member whatever zone is asked for.
  EXPECT_EQ(from_clr_date(ex), make_utc(2020, 6, 1, 10, 0, 0, 250000));
  // Read as a wall time in Tokyo, nine hours ahead, 12:00 would give 03:00 UTC instead.
  EXPECT_EQ(from_clr_date(ex, ClrZone::of(date::locate_zone("Asia/Tokyo"))), make_utc(2020, 6, 1, 10, 0, 0, 250000));
}

TEST_F(ClrDateTest, TheSystemsOwnZoneIsFoundInTheDatabase) {
  // Without TZ the machine's zone decides: /etc/localtime, or on Windows (for a year Windows
  // has no rules for) the system's zone name mapped through windowsZones.xml. A zone that is
  // not found would read those "Local" dates as UTC.
  const std::optional<std::string> tz = testing::get_env("TZ");
  testing::unset_env("TZ");
  const date::time_zone* zone = nullptr;
  EXPECT_NO_THROW(zone = date::current_zone());
  EXPECT_NE(zone, nullptr);
  // Put back by hand, because TzOverride can set a zone but not take TZ away for a while.
  if (tz) testing::set_env("TZ", *tz);
}

TEST_F(ClrDateTest, GapsAndOverlapsTakeTheEarlierOffset) {
  testing::TzOverride tz("Europe/Berlin");
  // For example, 02:30 on 31 March does not exist and is read at +1 as 01:30 UTC; 02:30 on 27
  // October comes twice and is read at +2 as 00:30 UTC.
  for (const auto& c : berlin_dst_cases()) {
    EXPECT_EQ(from_clr_date(dt(c.year, static_cast<int>(c.month), static_cast<int>(c.day), c.hour, c.minute, c.second, 0)),
              c.utc)
        << c.what;
  }
}

TEST_F(ClrDateTest, ValuesThatAreNoDatesFail) {
  // No value, a text, a number, an object with the fields of a date but set to 30 February, and
  // one that lacks most fields.
  const sdk::Value not_dates[] = {sdk::Value(), sdk::Value("2020-06-01"), sdk::Value(5),
                                  testing::vendor(R"({"$type": "Fake", "Year": 2020, "Month": 2, "Day": 30,
                                                      "Hour": 0, "Minute": 0, "Second": 0, "Millisecond": 0})"),
                                  testing::vendor(R"({"$type": "Fake", "Year": 2020})")};
  for (const auto& v : not_dates) EXPECT_THROW(naive_utc_from_clr_date(v), ReadError) << v.text();
}

TEST_F(ClrDateTest, ToClrDateGivesAUtcDateToTheMillisecond) {
  // The 999999 microseconds are cut to 999 ms; rounding would carry into the next second.
  const auto t = to_clr_date(TimeArg::with_offset(wall(2020, 6, 1, 12, 0, 0, 999999), hours{2}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->type_name(), "System.DateTime");
  EXPECT_EQ(t->as_date().kind(), sdk::DateTimeKind::Utc);
  EXPECT_EQ(t->as_date(), sdk::DateTime::from_parts(2020, 6, 1, 10, 0, 0, 999, sdk::DateTimeKind::Utc));

  const auto u = to_clr_date(make_utc(2024, 3, 5, 7, 8, 9, 120000));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->text(), "2024-03-05T07:08:09.1200000");
}

TEST_F(ClrDateTest, ToClrDateRefusesANaiveTime) {
  // Caught by hand, since the exact message is checked as well as the type.
  try {
    to_clr_date(TimeArg::naive(wall(2020, 6, 1, 12, 0, 0, 0)));
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Stubbornly refusing to convert a naive date.");
  }
}

TEST_F(ClrDateTest, ToClrDatePrintsTheRuntimesRefusalAndGivesNoDate) {
  ::testing::internal::CaptureStdout();
  // Two hours after 23:00 on the last day of 9999 is past the latest moment a System.DateTime can
  // hold.
  const auto t = to_clr_date(make_utc(9999, 12, 31, 23) + hours{2});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(t, std::nullopt);
  EXPECT_NE(out.find("un-representable"), std::string::npos) << out;
}

}  // namespace
}  // namespace mra::trbonet
