#include "common/records.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mra::common
