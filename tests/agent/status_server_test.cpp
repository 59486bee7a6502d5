// The status endpoint over real HTTP on 127.0.0.1: the two answers, their types and statuses,
// and nothing but GET.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>

#include "agent/errors.h"
#include "agent/status_server.h"
#include "log_capture.h"
#include "metrics_text.h"

namespace mra::testing {
namespace {

using ::testing::HasSubstr;

class StatusServerTest : public ::testing::Test {
 protected:
  agent::HealthInputs inputs() {
    agent::HealthInputs in;
    in.now = common::make_utc(2024, 3, 5, 7, 8, 30);
    in.dispatch_connected = connected_.load();
    in.dispatch_down_since = common::make_utc(2024, 3, 5, 7, 8, 0);
    in.senders.push_back({"movra_sender", 4, std::nullopt, common::make_utc(2024, 3, 5, 7, 8, 9, 120000), false});
    return in;
  }

  LogCapture log_{"movraradioagent"};
  agent::AgentMetrics metrics_{common::make_utc(2024, 3, 5)};
  std::atomic<bool> connected_{true};
};

TEST_F(StatusServerTest, AnswersMetricsAndHealthToGetOnly) {
  agent::StatusServer server({"127.0.0.1", 0}, metrics_, [this] { return inputs(); });
  ASSERT_GT(server.port(), 0);
  EXPECT_TRUE(log_.contains("Status endpoint listening on 127.0.0.1:" + std::to_string(server.port())));
  EXPECT_TRUE(log_.messages(log::Level::warning).empty());
  httplib::Client client("127.0.0.1", server.port());

  auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(sample(res->body, "movra_radio_agent_info", {{"version", "2.0.2"}}), 1);

  res = client.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  auto body = common::Json::parse(res->body);
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["senders"]["movra_sender"]["queued"], 4);
  EXPECT_EQ(body["senders"]["movra_sender"]["last_delivery"], "2024-03-05T07:08:09.120000+00:00");

  connected_ = false;
  res = client.Get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  body = common::Json::parse(res->body);
  EXPECT_EQ(body["status"], "failing");
  EXPECT_THAT(body["problems"], ::testing::ElementsAre("dispatch link down for 30 s"));

  for (const char* path : {"/metrics", "/health"}) {
    res = client.Post(path, "x", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405) << path;
    res = client.Delete(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 405) << path;
  }
  res = client.Get("/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST_F(StatusServerTest, AnAddressBeyondLoopbackIsWarnedOf) {
  agent::StatusServer server({"0.0.0.0", 0}, metrics_, [this] { return inputs(); });
  EXPECT_THAT(log_.messages(log::Level::warning),
              ::testing::ElementsAre("The status endpoint on 0.0.0.0:" + std::to_string(server.port()) +
                                     " is not on a loopback address: anyone who reaches it can read it."));
}

TEST_F(StatusServerTest, AnAddressInUseIsAnError) {
  agent::StatusServer first({"127.0.0.1", 0}, metrics_, [this] { return inputs(); });
  EXPECT_THROW(agent::StatusServer({"127.0.0.1", first.port()}, metrics_, [this] { return inputs(); }), agent::AgentError);
}

TEST_F(StatusServerTest, AnAddressThatCannotBeBoundIsAnError) {
  // A documentation address (TEST-NET-3) is on no interface of this machine.
  try {
    agent::StatusServer server({"203.0.113.7", 9464}, metrics_, [this] { return inputs(); });
    ADD_FAILURE() << "bound an address of no interface";
  } catch (const agent::AgentError& e) {
    EXPECT_STREQ(e.what(), "The status endpoint cannot listen on 203.0.113.7:9464");
  }
}

}  // namespace
}  // namespace mra::testing
