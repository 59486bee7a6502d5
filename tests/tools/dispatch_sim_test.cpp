#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "fleet.h"
#include "scenario.h"

namespace mra::sim {
namespace {

using namespace std::chrono;

UtcTime t0() { return common::make_utc(2024, 3, 5, 7, 0, 0); }

TEST(DispatchSimFleet, SameSeedSameEvents) {
  Fleet a(10, 42, {}), b(10, 42, {});
  for (int i = 0; i < 200; ++i) {
    const auto now = t0() + seconds(i);
    ASSERT_EQ(a.next_event(now), b.next_event(now)) << i;
  }
}

TEST(DispatchSimFleet, VoiceCallsEndAndStatusesClear) {
  Fleet fleet(5, 7, {});
  std::map<std::string, int> starts_by_record, ends_by_record;  // keyed by the message text
  int alarm_sets = 0, alarm_clears = 0;
  std::map<std::string, int> seen;
  for (int i = 0; i < 5000; ++i) {
    const Json e = fleet.next_event(t0() + seconds(i));
    const std::string name = e["event"];
    ++seen[name];
    ASSERT_EQ(e["args"]["$type"], name + "EventArgs");
    if (name == "NotifyMessagesChanged") {
      const auto& msg = e["args"]["ChangedObject"];
      EXPECT_EQ(msg["NotifyClass"], 32);
      (msg["AudioRecordID"] == "" ? starts_by_record : ends_by_record)[msg["Text"]]++;
    }
    if (name == "NotifyChangeStatusMessagesChanged" && e["args"]["ChangedObject"]["StatusName"] == "Alarm") {
      (e["args"]["ChangedObject"]["Action"] == 1 ? alarm_sets : alarm_clears)++;
    }
  }
  for (const char* n : {"DeviceLocationChanged", "DeviceStateChanged", "DevicesChanged", "NotifyMessagesChanged",
                        "NotifyChangeStatusMessagesChanged"}) {
    EXPECT_GT(seen[n], 0) << n;
  }
  EXPECT_GT(alarm_sets, 0);
  EXPECT_GE(alarm_sets, alarm_clears);
  EXPECT_GE(alarm_clears, alarm_sets - 2);  // all but the last ones are cleared within the run
  EXPECT_GT(ends_by_record["Voice call ended"], 0);
}

TEST(DispatchSimFleet, HistoryHoldsTheGeneratedFixesInRange) {
  Fleet fleet(3, 1, {});
  for (int i = 0; i < 30; ++i) fleet.location_event(static_cast<std::size_t>(i), t0() + seconds(i));
  const Json list = fleet.history_list({2}, t0() + seconds(10), t0() + seconds(20));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["$type"], "HistoryEntry");
  for (const auto& fix : list[0]["Value"]) EXPECT_EQ(fix["DeviceID"], 2);
  EXPECT_EQ(list[0]["Value"].size(), 4u);  // radio 2 moves at seconds 10, 13, 16 and 19
  EXPECT_TRUE(fleet.history_list({99}, t0(), t0() + hours(1)).empty());
}

TEST(DispatchSimFleet, DatesReadBackInBothForms) {
  const Json utc = Fleet::date_json(t0() + milliseconds(120), "Utc");
  EXPECT_EQ(utc, (Json{{"$date", "2024-03-05T07:00:00.1200000"}, {"kind", "Utc"}}));
  EXPECT_EQ(Fleet::parse_date(utc), t0() + milliseconds(120));
  EXPECT_EQ(Fleet::parse_date(Json{{"$type", "DateTimeEx"}, {"UtcDateTime", utc}}), t0() + milliseconds(120));
  EXPECT_FALSE(Fleet::parse_date(Json{{"$date", "2024-03-05"}, {"kind", "Utc"}}));
}

TEST(DispatchSimScenario, ParsesStepsAndNamesTheBadLine) {
  std::istringstream good(
      "# comment\n\n{\"wait\": \"login\"}\n{\"at\": 1.5, \"event\": \"CommandFinished\", \"args\": {}}\n"
      "{\"at\": 2, \"action\": \"rate\", \"rate\": 3}\n{\"at\": 3, \"raw\": \"x\"}\n");
  const auto steps = parse_scenario(good);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[1].at, 1.5);
  const char* bad[] = {"{\"at\": -1, \"action\": \"drop\"}", "{\"action\": \"explode\"}", "{\"event\": \"X\"}",
                       "{\"wait\": \"forever\"}", "not json", "{\"at\": 1}", "{\"action\": \"rate\"}"};
  for (const char* line : bad) {
    std::istringstream in(std::string("{\"action\": \"drop\"}\n") + line + "\n");
    try {
      parse_scenario(in);
      ADD_FAILURE() << line;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace mra::sim
