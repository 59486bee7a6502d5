// The system's own zone on Windows, read through Windows' calls. Under wine, the zone is the
// one TZ names when the test program starts (its ctest entry sets TZ=Europe/Berlin): wine
// fixes it then and has no call to change it, so a change of zone mid-run is the shared
// tests' (system_rules_zone_test.cpp); the rules are read from wine's registry each time.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "berlin_dst_cases.h"
#include "common/clock.h"
#include "environment.h"
#include "fake_clock.h"
#include "trbonet/clr_date.h"
#include "trbonet/system_rules_zone.h"
#include "trbonet/zone_database.h"

namespace mra::trbonet {
namespace {

using common::make_utc;
using namespace std::chrono;

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

LocalMicros wall(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return LocalMicros{date::local_days{date::year{y} / date::month{mo} / date::day{d}}} + hours{h} + minutes{mi} + seconds{s};
}

// The registry's form of a zone's rules (REG_TZI_FORMAT).
struct RegistryRules {
  LONG bias;
  LONG standard_bias;
  LONG daylight_bias;
  SYSTEMTIME standard_date;
  SYSTEMTIME daylight_date;
};

// Gives the system's current zone "Dynamic DST" years of its own for as long as it lives:
// `changed` for one year, and for the years around it the rules the zone has now, so that no
// other year reads differently (the first entry stands for the years before it, the last for
// those after).
class DynamicYears {
 public:
  DynamicYears(int changed_year, const RegistryRules& changed) {
    DYNAMIC_TIME_ZONE_INFORMATION zone{};
    if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) throw std::runtime_error("no time zone");
    key_ = std::wstring(LR"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Time Zones\)") + zone.TimeZoneKeyName;
    RegistryRules now{};
    DWORD size = sizeof now;
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, key_.c_str(), L"TZI", RRF_RT_REG_BINARY, nullptr, &now, &size) != ERROR_SUCCESS) {
      throw std::runtime_error("the zone has no TZI");
    }
    HKEY years = nullptr;
    DWORD disposition = 0;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (key_ + LR"(\Dynamic DST)").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                          &years, &disposition) != ERROR_SUCCESS) {
      throw std::runtime_error("cannot write the registry");
    }
    created_ = disposition == REG_CREATED_NEW_KEY;
    if (!created_) {
      ::RegCloseKey(years);
      throw std::runtime_error("the zone has Dynamic DST years already");
    }
    const auto set = [&](const std::wstring& name, DWORD type, const void* data, DWORD bytes) {
      ::RegSetValueExW(years, name.c_str(), 0, type, static_cast<const BYTE*>(data), bytes);
    };
    const DWORD first = static_cast<DWORD>(changed_year - 1);
    const DWORD last = static_cast<DWORD>(changed_year + 1);
    set(std::to_wstring(first), REG_BINARY, &now, sizeof now);
    set(std::to_wstring(changed_year), REG_BINARY, &changed, sizeof changed);
    set(std::to_wstring(last), REG_BINARY, &now, sizeof now);
    set(L"FirstEntry", REG_DWORD, &first, sizeof first);
    set(L"LastEntry", REG_DWORD, &last, sizeof last);
    ::RegCloseKey(years);
  }
  ~DynamicYears() {
    if (created_) ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (key_ + LR"(\Dynamic DST)").c_str());
  }
  DynamicYears(const DynamicYears&) = delete;
  DynamicYears& operator=(const DynamicYears&) = delete;

  static RegistryRules standard_time_only(const RegistryRules& rules) {
    RegistryRules r = rules;
    r.standard_date = {};
    r.daylight_date = {};
    return r;
  }

 private:
  std::wstring key_;
  bool created_ = false;
};

class WindowsSystemZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!under_wine()) GTEST_SKIP() << "sets the system's zone and its registry: only under wine";
    prepare_zone_database();
    // TZ names the zone wine starts in; for the program it must not name one, or the shipped
    // database would read the dates instead of the system's rules.
    tz_ = testing::get_env("TZ");
    ASSERT_EQ(tz_, std::optional<std::string>("Europe/Berlin")) << "the ctest entry sets TZ=Europe/Berlin";
    testing::unset_env("TZ");
  }
  void TearDown() override {
    if (tz_) testing::set_env("TZ", *tz_);
  }

  std::optional<std::string> tz_;
};

TEST_F(WindowsSystemZoneTest, LocalDatesFollowTheSystemsRules) {
  for (const auto& c : testing::berlin_dst_cases()) {
    const auto wall_time = wall(c.year, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(ClrZone::local().to_utc(wall_time), c.utc) << c.what;
    EXPECT_EQ(system_zone()->to_utc(wall_time), c.utc) << c.what;
  }
}

TEST_F(WindowsSystemZoneTest, ARuleUpdateReachesTheNextDatesWithoutARestart) {
  testing::FakeClock clock;
  common::ClockOverride clock_guard(clock);
  const LocalMicros noon = wall(2031, 7, 1, 12);
  EXPECT_EQ(ClrZone::local().to_utc(noon), make_utc(2031, 7, 1, 10));

  // As Windows Update would: 2031 loses its daylight time in the registry.
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  ASSERT_NE(::GetDynamicTimeZoneInformation(&zone), TIME_ZONE_ID_INVALID);
  const RegistryRules now{zone.Bias, zone.StandardBias, zone.DaylightBias, zone.StandardDate, zone.DaylightDate};
  const DynamicYears update(2031, DynamicYears::standard_time_only(now));

  clock.advance(SystemRulesZone::rules_refresh);
  EXPECT_EQ(ClrZone::local().to_utc(noon), make_utc(2031, 7, 1, 11));
  // The years around it and this year read as before.
  EXPECT_EQ(ClrZone::local().to_utc(wall(2030, 7, 1, 12)), make_utc(2030, 7, 1, 10));
  EXPECT_EQ(ClrZone::local().to_utc(wall(2032, 7, 1, 12)), make_utc(2032, 7, 1, 10));
}

}  // namespace
}  // namespace mra::trbonet
