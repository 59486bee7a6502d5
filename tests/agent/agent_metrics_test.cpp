// The agent's metrics: what the sender, the queues and the dispatch link report, as a scrape
// reads it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <prometheus/counter.h>

#include "agent/agent_metrics.h"
#include "agent/sender_worker.h"
#include "metrics_text.h"
#include "sender_fixture.h"

namespace mra::testing {
namespace {

using ::testing::HasSubstr;

// Checks the agent's metrics by reading single samples out of the text a scrape would get. For
// posts, check() runs a real MovraSenderWorker against a scripted transport: a queued task goes
// through the worker to the transport, and the outcome comes back as a count by sender, kind and
// result. The worker gets its metrics before it starts and is joined before the final read. The
// other tests call AgentMetrics directly, with queues, an outbox callback and link changes at
// chosen times, and need no sender thread.
struct PostCase {
  const char* name;
  bool heartbeat;
  movra::HttpResult answer;
  // The result label expected to be counted; "ok" also means that a delivery time must be set.
  const char* result;
};

class SenderMetricsTest : public SenderThreadTest {
 protected:
  // Runs one case from queue to scrape, with a transport, worker and metrics of its own, so that
  // the counts start at zero.
  void check(const PostCase& c);
};

void SenderMetricsTest::check(const PostCase& c) {
  fake_.set_auto_advance(true);
  // Each call gets the same answer, so a case that retries cannot turn into an ok later.
  auto transport = std::make_shared<ScriptedTransport>([&](const movra::HttpRequest&, size_t) { return c.answer; });
  agent::AgentMetrics metrics(fake_.now());
  agent::MovraSenderWorker worker(make_sender(transport));
  worker.use_metrics(metrics.sender("movra_sender"));
  if (c.heartbeat) {
    queue_->put_nowait(agent::SenderTask::heartbeat(agent::HeartbeatTask{15, true, fake_.now()}));
  } else {
    queue_->put_nowait(agent::SenderTask::device_event(device(1, "Unit 1"), online_event(fake_.now())));
  }
  const auto posted_at = fake_.now();
  worker.start();
  ASSERT_TRUE(transport->wait_for_calls(1));
  // The call reaches the transport before its outcome can be counted, so seeing the call is not
  // enough: poll the text until the count appears.
  ASSERT_TRUE(eventually([&] {
    return sample(metrics.text(), "movra_radio_agent_posts_total",
                  {{"sender", "movra_sender"}, {"kind", c.heartbeat ? "heartbeat" : "observation"}, {"result", c.result}})
               .value_or(0) >= 1;
  }));
  // Joined before the final read, as a retrying worker would go on adding to the counts.
  stop_and_join(worker.thread(), fake_);

  const std::string text = metrics.text();
  const char* kind = c.heartbeat ? "heartbeat" : "observation";
  for (const char* result : {"ok", "retry", "rejected", "failed"}) {
    const auto n = sample(text, "movra_radio_agent_posts_total", {{"sender", "movra_sender"}, {"kind", kind}, {"result", result}});
    // All four results must be in the text even at zero; a series that appeared only with its
    // first count would fail here.
    ASSERT_TRUE(n.has_value()) << result;
    // A retried observation goes round again; every other outcome is counted once.
    if (std::string(result) == c.result) {
      EXPECT_GE(*n, 1) << result;
    } else {
      EXPECT_EQ(*n, 0) << result;
    }
  }
  const auto delivered = metrics.sender("movra_sender").last_delivery();
  if (std::string(c.result) == "ok") {
    ASSERT_TRUE(delivered.has_value());
    EXPECT_GE(*delivered, posted_at);
    EXPECT_NEAR(*sample(text, "movra_radio_agent_last_delivery_timestamp_seconds", {{"sender", "movra_sender"}}),
                std::chrono::duration<double>(delivered->time_since_epoch()).count(), 1e-3);
  } else {
    EXPECT_FALSE(delivered.has_value());
  }
  // An observation of one radio gives 1 whatever its outcome, even rejected, and a heartbeat gives
  // 0. A missing sample fails too, since an empty optional equals no number.
  EXPECT_EQ(sample(text, "movra_radio_agent_radios", {{"sender", "movra_sender"}}), c.heartbeat ? 0 : 1);
}

TEST_F(SenderMetricsTest, EachPostIsCountedByKindAndOutcome) {
  // Both unreachable() and failed_here() are expected as retry, while a 422 to an observation and
  // a 500 to a heartbeat are rejected. No row expects "failed", so check() requires that series to
  // stay at 0.
  const PostCase cases[] = {{"observation_ok", false, ScriptedTransport::answer(200), "ok"},
                            {"observation_rejected", false, ScriptedTransport::answer(422), "rejected"},
                            {"observation_retry", false, ScriptedTransport::unreachable(), "retry"},
                            {"observation_failed_here", false, ScriptedTransport::failed_here(), "retry"},
                            {"heartbeat_ok", true, ScriptedTransport::answer(201), "ok"},
                            {"heartbeat_rejected", true, ScriptedTransport::answer(500), "rejected"},
                            {"heartbeat_retry", true, ScriptedTransport::unreachable(), "retry"},
                            {"heartbeat_failed_here", true, ScriptedTransport::failed_here(), "retry"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

TEST(AgentMetricsTest, QueuesAreReadAtEachScrape) {
  agent::AgentMetrics metrics(common::make_utc(2024, 3, 5));
  auto live = std::make_shared<agent::SenderQueue>(2);
  metrics.watch_queue("live", live);
  // The queue has room for 2: of 5 puts, 2 stay and 3 are refused.
  for (int i = 0; i < 5; ++i) live->put_nowait(agent::SenderTask::heartbeat(agent::HeartbeatTask{15, true, {}}));
  std::string text = metrics.text();
  EXPECT_EQ(sample(text, "movra_radio_agent_queue_length", {{"queue", "live"}}), 2);
  EXPECT_EQ(sample(text, "movra_radio_agent_queue_rejected_total", {{"queue", "live"}}), 3);
  // One place is freed, so of the next two puts one fits and one is refused: the length is 2 again
  // and the total goes from 3 to 4.
  live->get_nowait();
  live->put_nowait(agent::SenderTask::heartbeat(agent::HeartbeatTask{15, true, {}}));
  live->put_nowait(agent::SenderTask::heartbeat(agent::HeartbeatTask{15, true, {}}));
  text = metrics.text();
  EXPECT_EQ(sample(text, "movra_radio_agent_queue_length", {{"queue", "live"}}), 2);
  EXPECT_EQ(sample(text, "movra_radio_agent_queue_rejected_total", {{"queue", "live"}}), 4);
}

TEST(AgentMetricsTest, TheExpositionNamesEveryMetricWithHelpAndType) {
  agent::AgentMetrics metrics(common::make_utc(2024, 3, 5));
  metrics.watch_queue("live", std::make_shared<agent::SenderQueue>());
  metrics.sender("movra_sender");
  metrics.event_counter("DeviceLocationChanged").Increment();
  const std::string text = metrics.text();
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"movra_radio_agent_dispatch_connected", "gauge"},
           {"movra_radio_agent_dispatch_reconnects_total", "counter"},
           {"movra_radio_agent_dispatch_events_total", "counter"},
           {"movra_radio_agent_queue_length", "gauge"},
           {"movra_radio_agent_queue_rejected_total", "counter"},
           {"movra_radio_agent_posts_total", "counter"},
           {"movra_radio_agent_last_delivery_timestamp_seconds", "gauge"},
           {"movra_radio_agent_radios", "gauge"},
           {"movra_radio_agent_info", "gauge"}}) {
    // The space after the name keeps a longer name with the same beginning from matching.
    EXPECT_THAT(text, HasSubstr("# HELP " + name + " ")) << name;
    EXPECT_THAT(text, HasSubstr(fmt::format("# TYPE {} {}\n", name, type))) << name;
  }
  EXPECT_EQ(sample(text, "movra_radio_agent_info", {{"version", MRA_VERSION_TEXT}}), 1);
  EXPECT_EQ(sample(text, "movra_radio_agent_dispatch_events_total", {{"event", "DeviceLocationChanged"}}), 1);
  // Only an outbox that is on registers its gauge.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("movra_radio_agent_outbox_length")));
  metrics.watch_outbox([] { return std::size_t{7}; });
  EXPECT_EQ(sample(metrics.text(), "movra_radio_agent_outbox_length"), 7);
}

TEST(AgentMetricsTest, ConnectsAfterTheFirstAreReconnects) {
  const auto t0 = common::make_utc(2024, 3, 5);
  agent::AgentMetrics metrics(t0);
  EXPECT_EQ(metrics.dispatch_down_since(), t0) << "down from start until the first connect";
  // Reporting a link that is already down keeps the earlier time, so the outage still counts from
  // t0.
  metrics.dispatch_link(false, t0 + std::chrono::seconds(2));
  EXPECT_EQ(metrics.dispatch_down_since(), t0);
  metrics.dispatch_link(true, t0 + std::chrono::seconds(4));
  // A connect reported while the link is up is no reconnect: those at 4 s and 19 s leave the total
  // at 0.
  metrics.dispatch_link(true, t0 + std::chrono::seconds(19));
  EXPECT_EQ(sample(metrics.text(), "movra_radio_agent_dispatch_reconnects_total"), 0);
  EXPECT_EQ(sample(metrics.text(), "movra_radio_agent_dispatch_connected"), 1);
  metrics.dispatch_link(false, t0 + std::chrono::seconds(34));
  EXPECT_EQ(metrics.dispatch_down_since(), t0 + std::chrono::seconds(34));
  EXPECT_EQ(sample(metrics.text(), "movra_radio_agent_dispatch_connected"), 0);
  // This connect follows the loss at 34 s, so it counts as the first reconnect and clears the down
  // time.
  metrics.dispatch_link(true, t0 + std::chrono::seconds(36));
  EXPECT_EQ(sample(metrics.text(), "movra_radio_agent_dispatch_reconnects_total"), 1);
  EXPECT_FALSE(metrics.dispatch_down_since().has_value());
}

}  // namespace
}  // namespace mra::testing
