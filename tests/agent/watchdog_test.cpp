// The watchdog in virtual time: pinged at most once a cycle, and not at all while a sender
// thread is stuck or ended.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "agent/watchdog.h"
#include "fake_clock.h"
#include "log_capture.h"

namespace mra::testing {
namespace {

using namespace std::chrono_literals;

// A sender whose progress the test sets.
class StandInSender final : public agent::SenderWorker {
 public:
  void start() override {}
  bool is_alive() const override { return alive; }
  void request_stop() override {}
  bool join_for(std::chrono::milliseconds) override { return true; }
  std::optional<common::UtcTime> last_progress() const override { return progress; }

  bool alive = true;
  std::optional<common::UtcTime> progress;
};

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() {
    live_->progress = fake_.now();
    history_->progress = fake_.now();
  }
  // Ticks once a second of virtual time for `seconds`, as the monitor's waits do.
  void run_for(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      watchdog_.tick(senders_);
      fake_.advance(1s);
    }
  }

  FakeClock fake_;
  common::ClockOverride guard_{fake_};
  LogCapture log_{"movraradioagent"};
  std::vector<common::UtcTime> pings_;
  agent::Watchdog watchdog_{[this] { pings_.push_back(fake_.now()); }};
  std::shared_ptr<StandInSender> live_ = std::make_shared<StandInSender>();
  std::shared_ptr<StandInSender> history_ = std::make_shared<StandInSender>();
  agent::Watchdog::Senders senders_{{"movra_sender", live_}, {"movra_history_sender", history_}};
};

TEST_F(WatchdogTest, MovingSendersArePingedOnceACycle) {
  const auto t0 = fake_.now();
  for (int i = 0; i < 46; ++i) {
    // Each sender moves on every 20 s, the longest pause.
    if (i % 20 == 0) live_->progress = history_->progress = fake_.now();
    watchdog_.tick(senders_);
    fake_.advance(1s);
  }
  EXPECT_THAT(pings_, ::testing::ElementsAre(t0, t0 + 15s, t0 + 30s, t0 + 45s));
}

TEST_F(WatchdogTest, ASenderBlockedLongerThanARequestAndAPauseStopsThePings) {
  const auto t0 = fake_.now();
  history_->progress = std::nullopt;  // a worker that cannot tell counts as moving
  // A post that trickles to its 60 s deadline and a 20 s pause is not stuck yet.
  run_for(81);
  EXPECT_THAT(pings_, ::testing::ElementsAre(t0, t0 + 15s, t0 + 30s, t0 + 45s, t0 + 60s, t0 + 75s));
  run_for(60);
  EXPECT_EQ(pings_.size(), 6u) << "over 80 s without a move is stuck: no ping after 75 s";
  EXPECT_THAT(log_.messages(log::Level::warning),
              ::testing::ElementsAre("Sender thread not moving (movra_sender); the service manager's watchdog is no "
                                     "longer fed."));
  live_->progress = fake_.now();
  run_for(1);
  EXPECT_EQ(pings_.size(), 7u) << "moving again: pinged at once";
}

TEST_F(WatchdogTest, AnEndedSenderStopsThePingsUntilItRuns) {
  history_->alive = false;
  run_for(20);
  EXPECT_TRUE(pings_.empty());
  history_->alive = true;
  history_->progress = live_->progress = fake_.now();
  run_for(1);
  EXPECT_EQ(pings_.size(), 1u);
}

TEST_F(WatchdogTest, AShorterServiceManagerIntervalIsPingedAtItsPace) {
  agent::Watchdog quick([this] { pings_.push_back(fake_.now()); }, 4s);
  for (int i = 0; i < 9; ++i) {
    live_->progress = history_->progress = fake_.now();
    quick.tick(senders_);
    fake_.advance(1s);
  }
  EXPECT_EQ(pings_.size(), 3u);
}

}  // namespace
}  // namespace mra::testing
