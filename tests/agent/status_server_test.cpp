// The status endpoint over real HTTP on 127.0.0.1: the two answers, their types and statuses,
// and nothing but GET.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/errors.h"
#include "agent/status_http.h"
#include "agent/status_server.h"
#include "log_capture.h"
#include "loopback_connection.h"
#include "metrics_text.h"

namespace mra::testing {
namespace {

class StatusServerTest : public ::testing::Test {
 protected:
  agent::HealthInputs inputs() {
    agent::HealthInputs in;
    in.now = common::make_utc(2024, 3, 5, 7, 8, 30);
    in.dispatch_connected = connected_.load();
    in.dispatch_down_since = common::make_utc(2024, 3, 5, 7, 8, 0);
    in.senders.push_back({"movra_sender", 4, std::nullopt, common::make_utc(2024, 3, 5, 7, 8, 9, 120000), false, std::nullopt});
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
  EXPECT_EQ(sample(res->body, "movra_radio_agent_info", {{"version", MRA_VERSION_TEXT}}), 1);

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

// Idle local clients cannot starve the endpoint: with a hundred connections held open and
// silent, /health still answers at once (the client gives it one second).
TEST_F(StatusServerTest, AHundredIdleClientsDoNotDelayHealth) {
  agent::StatusServer server({"127.0.0.1", 0}, metrics_, [this] { return inputs(); });
  std::vector<std::unique_ptr<LoopbackConnection>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<LoopbackConnection>(server.port()));
  httplib::Client client("127.0.0.1", server.port());
  client.set_connection_timeout(std::chrono::seconds(1));
  client.set_read_timeout(std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) {
    const auto res = client.Get("/health");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
}

agent::HttpAnswer plain_answer(const agent::HttpRequestHead&) { return agent::HttpAnswer{}; }

// At the bound the oldest connection that has not sent its request makes room for a new one:
// with time limits far beyond the 5 s a read waits, only the bound can close it, and the count
// says so.
TEST(StatusHttpServerTest, AtTheBoundTheOldestWaitingConnectionMakesRoom) {
  agent::StatusHttpServer::Limits limits;
  limits.max_connections = 4;
  limits.head_timeout = limits.idle_timeout = std::chrono::minutes(10);
  agent::StatusHttpServer server("127.0.0.1", 0, limits, plain_answer, "test_http");
  ASSERT_EQ(server.bound(), 4u);
  std::vector<std::unique_ptr<LoopbackConnection>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<LoopbackConnection>(server.port()));
  LoopbackConnection fresh(server.port());
  fresh.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(fresh.read_until_closed(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(held.front()->read_until_closed(), "") << "the oldest closed";
  EXPECT_EQ(server.refused(), 1u);
}

// Slowloris: hundreds of connections holding request heads that never end do not keep a
// request for /health out, with room for all of them or, over the bound, by making room. Time
// limits far beyond the test's leave only the bound to close them.
TEST(StatusHttpServerTest, HealthIsAnsweredThroughThreeHundredUnfinishedRequests) {
  for (const std::size_t max_connections : {agent::StatusHttpServer::Limits{}.max_connections, std::size_t{100}}) {
    agent::StatusHttpServer::Limits limits;
    limits.max_connections = max_connections;
    limits.head_timeout = limits.idle_timeout = std::chrono::minutes(10);
    agent::StatusHttpServer server("127.0.0.1", 0, limits, plain_answer, "test_http");
    const std::size_t bound = server.bound();
    std::vector<std::unique_ptr<LoopbackConnection>> unfinished;
    for (int i = 0; i < 300; ++i) {
      unfinished.push_back(std::make_unique<LoopbackConnection>(server.port()));
      unfinished.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n");
    }
    LoopbackConnection health(server.port());
    health.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(health.read_until_closed(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << "bound " << bound;
    EXPECT_EQ(server.refused(), bound < 300 ? 300 - bound + 1 : 0) << "bound " << bound;
  }
}

// Answers that clients do not take are written without blocking and held only up to a budget:
// a second one over it closes the first, a third client is answered meanwhile. Time limits far
// beyond the test's leave only the budget to close the first; the answer is far larger than
// what the system's socket buffers take.
TEST(StatusHttpServerTest, AnswersLeftUntakenAreHeldOnlyUpToTheBudget) {
  constexpr std::size_t kBody = std::size_t{32} << 20;
  agent::StatusHttpServer::Limits limits;
  limits.max_output = std::size_t{1} << 20;
  limits.head_timeout = limits.idle_timeout = std::chrono::minutes(10);
  agent::StatusHttpServer server(
      "127.0.0.1", 0, limits,
      [](const agent::HttpRequestHead& r) {
        agent::HttpAnswer a;
        if (r.path == "/big") a.body.assign(kBody, 'x');
        return a;
      },
      "test_http");
  LoopbackConnection first(server.port());
  first.send("GET /big HTTP/1.1\r\n\r\n");
  LoopbackConnection second(server.port());
  second.send("GET /big HTTP/1.1\r\n\r\n");
  LoopbackConnection third(server.port());
  third.send("GET /small HTTP/1.1\r\n\r\n");
  EXPECT_THAT(third.read_until_closed(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(first.read_until_closed().size(), kBody) << "closed before its whole answer";
  EXPECT_GT(second.read_until_closed().size(), kBody) << "the whole answer";
}

// A connection left idle is closed once the limit passes (the limit only has to pass, however
// slow the machine), and its place is free again.
TEST(StatusHttpServerTest, ClosesAConnectionLeftIdleAndMakesRoom) {
  agent::StatusHttpServer::Limits limits;
  limits.max_connections = 1;
  limits.idle_timeout = std::chrono::milliseconds(200);
  agent::StatusHttpServer server("127.0.0.1", 0, limits, plain_answer, "test_http");
  {
    LoopbackConnection idle(server.port());
    EXPECT_EQ(idle.read_until_closed(), "");
  }
  EXPECT_EQ(server.refused(), 0u) << "closed for idling, not refused";
  LoopbackConnection fresh(server.port());
  fresh.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(fresh.read_until_closed(), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST(StatusHttpHeadTest, TheRequestLineGivesMethodTargetAndPath) {
  const auto head = agent::parse_request_head("GET /metrics?name=x HTTP/1.1\r\nHost: a\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/metrics?name=x");
  EXPECT_EQ(head->path, "/metrics");
}

// The bound on a request head, byte by byte: a complete head of exactly the bound is answered,
// one byte more is 431; an incomplete one is waited for up to the bound.
TEST(StatusHttpHeadTest, AHeadOfExactlyTheBoundIsAnsweredAndOneByteMoreIsRefused) {
  constexpr std::size_t kBound = 64;
  const auto head_of = [](std::size_t size) {
    const std::string start = "GET / HTTP/1.1\r\nX: ";
    return start + std::string(size - start.size() - 4, 'a') + "\r\n\r\n";
  };
  const auto ok = [](const agent::HttpRequestHead&) { return agent::HttpAnswer{}; };
  const struct {
    std::string received;
    std::optional<std::string> status_line;
  } cases[] = {
      {head_of(kBound), "HTTP/1.1 200 OK"},
      {head_of(kBound + 1), "HTTP/1.1 431 Request Header Fields Too Large"},
      {head_of(kBound).substr(0, kBound - 1), std::nullopt},
      {std::string(kBound, 'a'), std::nullopt},
      {std::string(kBound + 1, 'a'), "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    const auto answer = agent::answer_for_request(c.received, kBound, ok);
    ASSERT_EQ(answer.has_value(), c.status_line.has_value()) << c.received.size() << " bytes";
    if (answer) {
      EXPECT_THAT(*answer, ::testing::StartsWith(*c.status_line + "\r\n")) << c.received.size() << " bytes";
    }
  }
}

// What reaches the handler, and what the server answers itself.
TEST(StatusHttpServerTest, AnswersOnceAndClosesMalformedAndOversizedRequestsAreRefused) {
  agent::StatusHttpServer::Limits limits;
  limits.max_head = 256;
  std::vector<std::string> seen;
  std::mutex seen_mutex;
  agent::StatusHttpServer server(
      "127.0.0.1", 0, limits,
      [&](const agent::HttpRequestHead& r) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(r.method + " " + r.path);
        agent::HttpAnswer a;
        a.content_type = "text/plain";
        a.body = "hello";
        return a;
      },
      "test_http");
  const struct {
    std::string request;
    std::string answer_start;
  } cases[] = {
      {"GET /x?y=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n"},
      {"HEAD /x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"GET x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /x HTTP/2\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"G(T /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /x HTTP/1.1\r\nX: " + std::string(400, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    LoopbackConnection connection(server.port());
    connection.send(c.request);
    const std::string answer = connection.read_until_closed();
    EXPECT_THAT(answer, ::testing::StartsWith(c.answer_start)) << c.request.substr(0, 40);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    if (c.request.starts_with("HEAD")) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n")) << "no body";
    }
  }
  std::lock_guard lock(seen_mutex);
  EXPECT_THAT(seen, ::testing::ElementsAre("GET /x", "HEAD /x"));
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
    EXPECT_THAT(e.what(), ::testing::StartsWith("The status endpoint cannot listen on 203.0.113.7:9464 ("));
  }
}

}  // namespace
}  // namespace mra::testing
