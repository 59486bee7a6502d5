/*
 * Pins the JSON the service gets for a heartbeat and for an observation, and the version texts and
 * timeouts the requests rely on. Each body test fills a plain struct, turns it into JSON and
 * compares the whole text, where key order and number format count, or single fields. Nothing here
 * opens a connection.
 */
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "common/observation.h"
#include "movra/heartbeat_body.h"
#include "movra/version.h"

namespace mra::movra {
namespace {

using common::make_utc;

// The uptime is latest_at minus started_at: from 4 March 01:08:09 to 5 March 07:08:09.12 is "1
// day, 6:00:00.120000". A fraction of a second is written with six digits and left out when it is
// zero.
TEST(HeartbeatBodyTest, IsByteExact) {
  HeartbeatValues v;
  v.interval = 15;
  v.started_at = make_utc(2024, 3, 4, 1, 8, 9);
  v.latest_at = make_utc(2024, 3, 5, 7, 8, 9, 120000);
  v.datasource_connected = true;
  v.connection_changed_at = make_utc(2024, 3, 5, 7, 0, 0);
  v.datasource_latest_at = common::earliest_time();
  EXPECT_EQ(common::json_text(heartbeat_body(v)),
            R"({"message_key": "heartbeat", "heartbeat": {"title": "System Activity", "interval": 15, )"
            R"("latest_at": "2024-03-05T07:08:09.120000+00:00", "started_at": "2024-03-04T01:08:09+00:00", )"
            R"("uptime": "1 day, 6:00:00.120000"}, "datasource": {"title": "Radio Activity", "connected": true, )"
            R"("connection_changed_at": "2024-03-05T07:00:00+00:00", "latest_at": "0001-01-01T00:00:00+00:00"}})");
}

// The day count is rounded down and the rest stays positive: one second back is minus one day plus
// 23:59:59.
TEST(HeartbeatBodyTest, WithoutAStatusChangeSaysNotAvailableAndAClockSetBackGivesANegativeUptime) {
  HeartbeatValues v;
  v.started_at = make_utc(2024, 3, 5, 7, 8, 10);
  v.latest_at = make_utc(2024, 3, 5, 7, 8, 9);
  v.datasource_latest_at = make_utc(2024, 3, 5, 7, 8, 9);
  const auto body = heartbeat_body(v);
  EXPECT_EQ(body["datasource"]["connection_changed_at"], "n/a");
  EXPECT_EQ(body["datasource"]["connected"], false);
  EXPECT_EQ(body["heartbeat"]["interval"], 0);
  EXPECT_EQ(body["heartbeat"]["uptime"], "-1 day, 23:59:59");
}

TEST(ObservationBodyTest, IsByteExactAndPureAscii) {
  common::Observation o;
  o.manufacturer_id = "trbonet-1001";
  o.subject_name = "Radio \xc3\xa9t\xc3\xa9";
  o.recorded_at = make_utc(2024, 3, 5, 7, 8, 9, 120000);
  o.lon = 24.0;
  o.lat = 60.1699;
  o.additional["radio_state"] = "online";
  o.additional["event_time"] = "2024-03-05T07:08:09+00:00";
  o.additional["map_events"] = common::Json::array({common::Json{{"severity", 2}}});
  EXPECT_EQ(common::json_text(o.to_json()),
            R"({"message_key": "observation", "manufacturer_id": "trbonet-1001", "subject_name": "Radio \u00e9t\u00e9", )"
            R"("source_type": "gps-radio", "recorded_at": "2024-03-05T07:08:09.120000+00:00", )"
            R"("location": {"lon": 24.0, "lat": 60.1699}, "additional": {"radio_state": "online", )"
            R"("event_time": "2024-03-05T07:08:09+00:00", "map_events": [{"severity": 2}]}})");
}

// The same trbonet text stands in the User-Agent the client tests expect, so the two change
// together.
TEST(VersionTest, NamesTheAgentAndTheSdk) {
  EXPECT_EQ(version_string, MRA_VERSION_TEXT);
  EXPECT_EQ(trbonet_version, "4.8.0.926");
  EXPECT_EQ(DEFAULT_TIMEOUT.connect, std::chrono::seconds(2));
  EXPECT_EQ(DEFAULT_TIMEOUT.read, std::chrono::seconds(10));
  EXPECT_EQ(DEFAULT_TIMEOUT.total, std::chrono::seconds(60));
}

}  // namespace
}  // namespace mra::movra
