/*
 * Builds the heartbeat's JSON from the given values alone, reading no clock, as two objects nested
 * in one body.
 */
#include "movra/heartbeat_body.h"

namespace mra::movra {

common::Json heartbeat_body(const HeartbeatValues& v) {
  using common::Json;
  Json heartbeat = Json::object();
  heartbeat["title"] = "System Activity";
  heartbeat["interval"] = v.interval;
  heartbeat["latest_at"] = common::time_text(v.latest_at);
  heartbeat["started_at"] = common::time_text(v.started_at);
  heartbeat["uptime"] = common::duration_text(v.latest_at - v.started_at);

  Json datasource = Json::object();
  datasource["title"] = "Radio Activity";
  datasource["connected"] = v.datasource_connected;
  // Without a recorded change the member is still present, as the text "n/a" rather than null.
  datasource["connection_changed_at"] =
      v.connection_changed_at ? common::time_text(*v.connection_changed_at) : std::string("n/a");
  datasource["latest_at"] = common::time_text(v.datasource_latest_at);

  Json body = Json::object();
  body["message_key"] = "heartbeat";
  // The moves leave both locals emptied, so their members must be complete before this.
  body["heartbeat"] = std::move(heartbeat);
  body["datasource"] = std::move(datasource);
  return body;
}

}  // namespace mra::movra
