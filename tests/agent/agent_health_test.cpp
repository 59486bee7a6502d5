// The health rules in virtual time: what the sender and the monitor report, read at a given
// moment of the program's clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent_health.h"
#include "agent/agent_metrics.h"
#include "fake_clock.h"

namespace mra::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Checks the health report that assess_health() makes from the dispatch link's state and each
// sender's figures, at exact seconds of a fake clock. Tests feed link changes, queue takes and
// post results into one AgentMetrics object, advance the clock, then call health(), which copies
// the current figures into a fresh HealthInputs. A report keeps nothing for the next one, so a
// test can go from healthy to failing and back. Two tests fill HealthInputs themselves, to start
// without a link or to set when a sender last moved.
class HealthTest : public ::testing::Test {
 protected:
  HealthTest() : metrics_(fake_.now()) { metrics_.dispatch_link(true, fake_.now()); }

  // The answer now, with the live sender's figures and `queued` tasks on its queue.
  agent::HealthReport health(std::size_t queued = 0, bool ended = false) {
    agent::HealthInputs in;
    in.now = fake_.now();
    in.dispatch_connected = metrics_.dispatch_connected();
    in.dispatch_down_since = metrics_.dispatch_down_since();
    const auto& live = metrics_.sender("movra_sender");
    // The last field, the time the sender last moved, stays empty, so these reports are judged
    // without the not-moving rule.
    in.senders.push_back({"movra_sender", queued, live.busy_since(), live.last_delivery(), ended, std::nullopt});
    in.senders.push_back({"movra_history_sender", 0, std::nullopt, std::nullopt, false, std::nullopt});
    return agent::assess_health(in);
  }
  agent::SenderMetrics& live() { return metrics_.sender("movra_sender"); }
  void post(movra::PostResult result) { live().posted(movra::PostKind::observation, result, fake_.now()); }

  // Declared before metrics_, whose initializer reads fake_.now(): members are built in the order
  // declared.
  FakeClock fake_;
  common::ClockOverride guard_{fake_};
  agent::AgentMetrics metrics_;
};

TEST_F(HealthTest, AnIdleAgentIsHealthyAndSaysSoInFull) {
  const auto report = health();
  EXPECT_TRUE(report.healthy);
  EXPECT_EQ(report.body.dump(),
            R"({"status":"ok","dispatch_connected":true,"senders":{"movra_sender":{"queued":0,"last_delivery":null},)"
            R"("movra_history_sender":{"queued":0,"last_delivery":null}},"problems":[]})");
}

TEST_F(HealthTest, TheDispatchLinkMayBeDownForOneMonitorCycle) {
  metrics_.dispatch_link(false, fake_.now());
  // The limit itself still passes: 15 s down is healthy, 16 s is not.
  fake_.advance(15s);
  EXPECT_TRUE(health().healthy);
  fake_.advance(1s);
  const auto report = health();
  EXPECT_FALSE(report.healthy);
  EXPECT_EQ(report.body["dispatch_connected"], false);
  EXPECT_THAT(report.body["problems"], ElementsAre("dispatch link down for 16 s"));
  metrics_.dispatch_link(true, fake_.now());
  EXPECT_TRUE(health().healthy);
}

TEST_F(HealthTest, ALinkNeverUpCountsAsDownFromStart) {
  agent::AgentMetrics fresh(fake_.now());
  fake_.advance(20s);
  agent::HealthInputs in;
  in.now = fake_.now();
  in.dispatch_connected = fresh.dispatch_connected();
  in.dispatch_down_since = fresh.dispatch_down_since();
  EXPECT_THAT(agent::assess_health(in).body["problems"], ElementsAre("dispatch link down for 20 s"));
}

TEST_F(HealthTest, WorkWaitingSixtySecondsWithoutADeliveryFails) {
  // The take starts the wait at 0 s. Retries deliver nothing, so the one at 59 s does not put off
  // the failure at 60 s.
  live().took(true, fake_.now());
  post(movra::PostResult::retry);
  fake_.advance(59s);
  post(movra::PostResult::retry);
  EXPECT_TRUE(health(120).healthy);
  fake_.advance(1s);
  auto report = health(120);
  EXPECT_FALSE(report.healthy);
  EXPECT_THAT(report.body["problems"], ElementsAre("movra_sender: nothing delivered for 60 s, 120 queued"));
  fake_.advance(15s);
  EXPECT_THAT(health(120).body["problems"], ElementsAre("movra_sender: nothing delivered for 75 s, 120 queued"));

  // One delivery starts the measure again; so does a take that finds the queue empty.
  post(movra::PostResult::ok);
  report = health(119);
  EXPECT_TRUE(report.healthy);
  EXPECT_EQ(report.body["senders"]["movra_sender"]["last_delivery"], common::time_text(fake_.now()));
  // Measured from the delivery at 75 s, not from the take at 0 s, so the next failure comes at 135
  // s.
  fake_.advance(60s);
  EXPECT_FALSE(health(119).healthy);
  live().took(false, fake_.now());
  EXPECT_TRUE(health(0).healthy);
  fake_.advance(300s);
  EXPECT_TRUE(health(0).healthy) << "an idle sender has nothing to deliver";
}

TEST_F(HealthTest, AnOldDeliveryDoesNotCoverLaterWork) {
  post(movra::PostResult::ok);
  live().took(false, fake_.now());
  fake_.advance(600s);
  // The wait counts from the later of the take and the last delivery, here the take at 600 s.
  live().took(true, fake_.now());
  fake_.advance(59s);
  EXPECT_TRUE(health(3).healthy) << "work has waited 59 s, not the 659 s since the delivery";
  fake_.advance(1s);
  EXPECT_THAT(health(3).body["problems"], ElementsAre("movra_sender: nothing delivered for 60 s, 3 queued"));
}

// The watchdog's measure: a sender (or one of its lanes, which last_progress() then reports)
// held longer than a request's deadline and a pause fails, whatever it delivered before.
TEST_F(HealthTest, ASenderNotMovingForLongerThanARequestAndAPauseFails) {
  post(movra::PostResult::ok);
  const common::UtcTime moved = fake_.now();
  const auto with_moved_at = [&](bool ended = false) {
    agent::HealthInputs in;
    in.now = fake_.now();
    in.dispatch_connected = true;
    // No busy time is given, so the 60 s delivery rule stays silent although 2 tasks are queued
    // and the delivery is up to 81 s old.
    in.senders.push_back({"movra_sender", 2, std::nullopt, live().last_delivery(), ended, moved});
    return agent::assess_health(in);
  };
  fake_.advance(80s);
  EXPECT_TRUE(with_moved_at().healthy) << "a post to its 60 s deadline and a 20 s pause";
  fake_.advance(1s);
  EXPECT_THAT(with_moved_at().body["problems"], ElementsAre("movra_sender: not moving for 81 s"));
  // An ended thread is reported alone: the 81 s without movement adds no second problem.
  EXPECT_THAT(with_moved_at(true).body["problems"], ElementsAre("movra_sender: thread ended and not yet restarted"));
}

TEST_F(HealthTest, AnEndedSenderThreadFailsUntilItIsRestarted) {
  const auto report = health(0, true);
  EXPECT_FALSE(report.healthy);
  EXPECT_THAT(report.body["problems"], ElementsAre("movra_sender: thread ended and not yet restarted"));
  EXPECT_TRUE(health(0, false).healthy);
}

}  // namespace
}  // namespace mra::testing
