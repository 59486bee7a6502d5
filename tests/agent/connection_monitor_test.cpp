#include "agent/connection_monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/full_queue_warning.h"
#include "agent/service_events.h"
#include "app_fixture.h"

namespace mra::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeClock;

// The monitor alone, on a fake radio system, in virtual time: what it does in which second,
// with the steps it is given recorded instead of run.
class ConnectionMonitorTest : public ::testing::Test {
 protected:
  ConnectionMonitorTest() {
    fake_.set_auto_advance(true);
    hooked_.before_wait = [this](common::UtcTime now) {
      if (now >= stop_at_) stop_.request_stop();
    };
  }

  ConnectionMonitor& monitor(bool heartbeats = true) {
    heartbeats_ = std::make_unique<HeartbeatSource>(queue_, full_, heartbeats);
    ConnectionMonitor::Steps steps{[this] { steps_.push_back("connected at " + seconds_since_t0()); },
                                   [this] { steps_.push_back("end of cycle at " + seconds_since_t0()); }};
    monitor_ = std::make_unique<ConnectionMonitor>(log::get("movraradioagent"), radios_, stop_, *heartbeats_, std::move(steps));
    return *monitor_;
  }
  std::string seconds_since_t0() {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(fake_.now() - t0_).count());
  }
  std::vector<std::pair<std::int64_t, bool>> beats() {
    std::vector<std::pair<std::int64_t, bool>> out;
    while (auto t = queue_.get_nowait()) {
      if (auto* h = std::get_if<HeartbeatTask>(&t->payload)) out.emplace_back(h->interval, h->datasource_connected);
    }
    return out;
  }

  common::UtcTime t0_ = FakeClock::default_start();
  FakeClock fake_{t0_};
  testing::HookedClock hooked_{fake_};
  common::ClockOverride clock_guard_{hooked_};
  testing::LogCapture log_{"movraradioagent"};
  testing::FakeRadioSystem radios_;
  common::StopSource stop_;
  common::UtcTime stop_at_ = common::UtcTime::max();
  SenderQueue queue_{10};
  FullQueueWarning full_{log::get("movraradioagent"), "Event queue"};
  std::unique_ptr<HeartbeatSource> heartbeats_;
  std::unique_ptr<ConnectionMonitor> monitor_;
  std::vector<std::string> steps_;
};

TEST_F(ConnectionMonitorTest, BacksOffUntilConnectedThenRunsTheConnectedStepOnce) {
  auto& m = monitor();
  radios_.on_connect = [](int n) { return n >= 5; };
  stop_at_ = t0_ + 40s;
  m.run();
  // 2, 4, 8 s between the failed attempts, then 15 s cycles.
  EXPECT_THAT(radios_.connect_times(), ElementsAre(t0_, t0_ + 2s, t0_ + 6s, t0_ + 14s, t0_ + 30s));
  EXPECT_THAT(steps_, ElementsAre("connected at 30", "end of cycle at 40"));
  EXPECT_THAT(beats(), ElementsAre(std::pair{4, false}, std::pair{8, false}, std::pair{16, false},
                                   std::pair{30, false}, std::pair{15, true}));
}

TEST_F(ConnectionMonitorTest, EachCycleEndsWithItsStepAndAStopEndsTheWaitAtOnce) {
  auto& m = monitor(false);
  radios_.set_connected(true);
  stop_at_ = t0_ + 31s;
  m.run();
  EXPECT_THAT(steps_, ElementsAre("end of cycle at 15", "end of cycle at 30", "end of cycle at 31"));
  EXPECT_EQ(fake_.now(), t0_ + 31s);
  EXPECT_TRUE(radios_.connect_times().empty());
  EXPECT_TRUE(beats().empty());
}

TEST_F(ConnectionMonitorTest, TheFirstAttemptReportsTheLinkAndSubscribesOnlyWhenUp) {
  for (const bool up : {false, true}) {
    SCOPED_TRACE(up);
    steps_.clear();
    radios_.reset();
    radios_.on_connect = [up](int) { return up; };
    AgentMetrics metrics(t0_);
    auto& m = monitor();
    m.use_metrics(&metrics);
    int ticks = 0;
    m.set_tick([&ticks] { ++ticks; });
    m.connect_first();
    EXPECT_EQ(metrics.dispatch_connected(), up);
    EXPECT_EQ(steps_, up ? std::vector<std::string>{"connected at 0"} : std::vector<std::string>{});
    // Before and after the attempt.
    EXPECT_EQ(ticks, 2);
  }
}

// The system log's events, in the order told, each with the second it came at.
class RecordingEvents final : public ServiceEvents {
 public:
  explicit RecordingEvents(std::function<std::string()> when) : when_(std::move(when)) {}
  void dispatch_link_down() override { told.push_back("down at " + when_()); }
  void dispatch_link_back() override { told.push_back("back at " + when_()); }
  void movra_unreachable(const std::string& reason) override { told.push_back("unreachable: " + reason); }
  void movra_back(std::size_t failed_posts) override {
    told.push_back("back after " + std::to_string(failed_posts));
  }
  std::vector<std::string> told;

 private:
  std::function<std::string()> when_;
};

struct LinkCase {
  const char* name;
  std::function<bool(int n)> connects;
  // When the link drops while connected, in seconds after the start; none when negative.
  int lost_after;
  std::vector<std::string> told;
};
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class ConnectionMonitorEventsTest : public ConnectionMonitorTest,
                                    public ::testing::WithParamInterface<LinkCase> {};

// However many attempts fail, the events hear of the link going down and coming back once.
TEST_P(ConnectionMonitorEventsTest, TellTheLinkGoingDownAndComingBackOnceEach) {
  const LinkCase& c = GetParam();
  radios_.on_connect = c.connects;
  RecordingEvents events([this] { return seconds_since_t0(); });
  hooked_.before_wait = [this, &c](common::UtcTime now) {
    if (c.lost_after >= 0 && now >= t0_ + std::chrono::seconds(c.lost_after) &&
        now < t0_ + std::chrono::seconds(c.lost_after + 1)) {
      radios_.set_connected(false);
    }
    if (now >= t0_ + 45s) stop_.request_stop();
  };
  auto& m = monitor();
  m.use_events(&events);
  m.connect_first();
  m.run();
  EXPECT_EQ(events.told, c.told);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionMonitorEventsTest,
    ::testing::Values(
        // Attempts at 0 (the first), 0 and 2 fail; at 6 it connects.
        LinkCase{"DownAtTheStart", [](int n) { return n >= 4; }, -1, {"down at 0", "back at 6"}},
        // Lost at 20, found by the cycle of 30; attempts at 30 and 32 fail, at 36 it connects.
        LinkCase{
            "LostWhileRunning", [](int n) { return n == 1 || n >= 4; }, 20, {"down at 30", "back at 36"}},
        // Never down: nothing to tell.
        LinkCase{"AlwaysUp", [](int) { return true; }, -1, {}}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Interrupts counted for the loop only cut cycles short, however close together: stopping is
// for the rule where they arrive (ConsoleInterrupts), and the loop runs on until a stop.
TEST_F(ConnectionMonitorTest, CountedConsoleInterruptsAbandonTheirCyclesAndTheLoopGoesOn) {
  auto& m = monitor(false);
  radios_.set_connected(true);
  std::vector<common::UtcTime> interrupts{t0_ + 3s, t0_ + 4s};
  hooked_.before_wait = [this, &interrupts](common::UtcTime now) {
    if (!interrupts.empty() && now >= interrupts.front()) {
      interrupts.erase(interrupts.begin());
      ConsoleInterrupts::notify();
    }
    if (now >= stop_at_) stop_.request_stop();
  };
  stop_at_ = t0_ + 25s;
  EXPECT_NO_THROW(m.run());
  // No end of cycle for the two cut short; the cycle begun at 4 s runs its 15 s.
  EXPECT_THAT(steps_, ElementsAre("end of cycle at 19", "end of cycle at 25"));
  EXPECT_EQ(ConsoleInterrupts::pending(), 0);
}

}  // namespace
}  // namespace mra::agent
