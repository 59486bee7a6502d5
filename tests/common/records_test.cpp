#include "common/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "start_gate.h"

namespace mra::common {
namespace {

TEST(Record, TellsAbsentFromPresentWithoutValue) {
  Record r{{"info_date", NoValue{}}, {"longitude", 12.5}};
  EXPECT_TRUE(r.has("info_date"));
  EXPECT_FALSE(r.has_value("info_date"));
  EXPECT_FALSE(r.has("latitude"));
  ASSERT_TRUE(r.get_date("info_date").has_value());
  EXPECT_FALSE(r.get_date("info_date")->has_value());
  EXPECT_FALSE(r.get_date("latitude").has_value());
  EXPECT_EQ(r.get<double>("longitude"), 12.5);
  EXPECT_EQ(r.get<std::string>("longitude"), std::nullopt);
}

TEST(Record, KeepsFirstStoredOrderAndCopiesOnWrite) {
  Record a;
  a.set("id", std::int64_t{1});
  a.set("name", std::string("R1"));
  a.set("id", std::int64_t{2});
  Record b = a;
  b.set("name", std::string("R2"));
  EXPECT_EQ(a.to_string(), "{'id': 2, 'name': 'R1'}");
  EXPECT_EQ(b.to_string(), "{'id': 2, 'name': 'R2'}");
  EXPECT_NE(a, b);
}

TEST(Record, NestedValuesBecomeJson) {
  Record fix{{"info_date", make_utc(2024, 3, 5, 7, 8, 9)},
             {"map_events", RecordList{Record{{"severity", std::int64_t{2}}}}}};
  Record device{{"gps_info", fix}, {"is_alarm", NoValue{}}};
  EXPECT_EQ(json_text(to_json(RecordValue{device})),
            R"({"gps_info": {"info_date": "2024-03-05T07:08:09+00:00", "map_events": [{"severity": 2}]}, "is_alarm": null})");
}

// Every kind of value reads back as its plain type, from the record and from a copy of it, and
// compares by value; a C string is text, not a truth value.
TEST(Record, EveryKindOfValueReadsBackFromTheRecordAndItsCopies) {
  const UtcTime when = make_utc(2024, 3, 5, 7, 8, 9);
  Record nested{{"severity", std::int64_t{2}}};
  Record r{{"flag", true},
           {"id", std::int64_t{7}},
           {"speed", 1.5},
           {"name", "a name longer than the short-string room"},
           {"short", "R1"},
           {"at", when},
           {"gps_info", nested},
           {"map_events", RecordList{nested, nested}},
           {"state", VendorValue(std::any(3), "Online")}};
  const Record copy = r;
  for (const Record* x : std::initializer_list<const Record*>{&r, &copy}) {
    EXPECT_EQ(x->get<bool>("flag"), true);
    EXPECT_EQ(x->get<std::int64_t>("id"), 7);
    EXPECT_EQ(x->get<double>("id"), 7.0);
    EXPECT_EQ(x->get<double>("speed"), 1.5);
    EXPECT_EQ(x->get<std::string>("name"), "a name longer than the short-string room");
    EXPECT_EQ(x->get<std::string>("short"), "R1");
    EXPECT_EQ(x->get<bool>("short"), std::nullopt);
    EXPECT_EQ(x->get<UtcTime>("at"), when);
    EXPECT_EQ(x->get<Record>("gps_info"), nested);
    ASSERT_TRUE(x->get<RecordList>("map_events").has_value());
    EXPECT_EQ(x->get<RecordList>("map_events")->size(), 2U);
    ASSERT_NE(value_if<VendorValue>(x->find("state")), nullptr);
    EXPECT_EQ(std::any_cast<int>(value_if<VendorValue>(x->find("state"))->value()), 3);
    EXPECT_EQ(value_if<Record>(x->find("name")), nullptr);
  }
  EXPECT_EQ(r, copy);
  r.set("gps_info", Record{{"severity", std::int64_t{3}}});
  EXPECT_NE(r, copy);
  EXPECT_EQ(copy.get<Record>("gps_info"), nested);
}

// A value moved out of a member leaves a box that reads as empty instead of crashing a copy.
TEST(Record, AMovedFromBoxReadsEmpty) {
  RecordValue text = std::string("moved away");
  RecordValue taken = std::move(text);
  const RecordValue copy = text;  // NOLINT(bugprone-use-after-move): what is being tested
  ASSERT_NE(value_if<std::string>(&copy), nullptr);
  EXPECT_EQ(*value_if<std::string>(&copy), "");
  EXPECT_EQ(*value_if<std::string>(&taken), "moved away");
}

// Records compare by their names in order and their values: an erased member leaves the record
// equal to one built without it, and the same members stored in another order make another
// record.
TEST(Record, EqualityFollowsTheNamesInOrderThroughErase) {
  Record a{{"id", std::int64_t{1}}, {"name", "R1"}, {"speed", 2.5}};
  a.erase("name");
  EXPECT_EQ(a, (Record{{"id", std::int64_t{1}}, {"speed", 2.5}}));
  EXPECT_EQ(a.to_string(), "{'id': 1, 'speed': 2.5}");
  EXPECT_EQ(a.find("name"), nullptr);
  a.set("name", "R1");
  EXPECT_EQ(a, (Record{{"id", std::int64_t{1}}, {"speed", 2.5}, {"name", "R1"}}));
  EXPECT_NE(a, (Record{{"id", std::int64_t{1}}, {"name", "R1"}, {"speed", 2.5}}));
  EXPECT_NE((Record{{"a", std::int64_t{1}}}), (Record{{"b", std::int64_t{1}}}));
  Record b{{"a", std::int64_t{1}}};
  b.erase("a");
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(b, Record{});
}

// Threads that store the same names in the same order at once, as the readers of several
// threads do, make records that compare equal: they end up with one layout between them.
TEST(Record, RecordsBuiltOnManyThreadsAtOnceCompareEqual) {
  constexpr int THREADS = 8;
  constexpr int NAMES = 40;
  std::vector<std::string> names;
  for (int i = 0; i < NAMES; ++i) names.push_back("race_member_" + std::to_string(i));
  std::vector<Record> built(THREADS);
  testing::StartGate start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (const auto& name : names) built[t].set(name, std::int64_t{7});
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < THREADS; ++t) EXPECT_EQ(built[t], built[0]) << "thread " << t;
  EXPECT_EQ(built[0].size(), static_cast<std::size_t>(NAMES));
}

// A record referred to by a WeakRecord copies its members before any change, even as their only
// holder: lock() never gives back a changed record, only the one referred to or nothing.
TEST(WeakRecord, NeverGivesBackAChangedRecord) {
  Record only{{"id", std::int64_t{1}}, {"name", "R1"}};
  const WeakRecord weak_only(only);
  only.set("name", "R2");
  EXPECT_EQ(weak_only.lock(), std::nullopt);  // the referred members went with the change
  EXPECT_EQ(only, (Record{{"id", std::int64_t{1}}, {"name", "R2"}}));

  Record shared{{"id", std::int64_t{2}}};
  const WeakRecord weak_shared(shared);
  const Record copy = shared;
  shared.erase("id");
  EXPECT_EQ(weak_shared.lock(), (Record{{"id", std::int64_t{2}}}));
}

TEST(WeakRecord, LocksNothingOnceEveryCopyIsGone) {
  std::optional<WeakRecord> weak;
  {
    const Record only{{"id", std::int64_t{3}}};
    weak.emplace(only);
    EXPECT_TRUE(weak->lock());
  }
  EXPECT_EQ(weak->lock(), std::nullopt);
  EXPECT_EQ(WeakRecord().lock(), std::nullopt);
}

}  // namespace
}  // namespace mra::common
