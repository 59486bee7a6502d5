/*
 * Checks heartbeat queueing and the console interrupt rule in virtual time. Beats go through a
 * source into a two-slot queue, and the source's marker remembers when the link state last
 * flipped. Interrupts are judged by a rule object, but their pending count belongs to the class
 * and outlasts each object. Every interrupt test therefore takes all it has counted before it
 * ends.
 */
#include "agent/heartbeat_source.h"

#include <gtest/gtest.h>

#include "agent/console_interrupts.h"
#include "app_fixture.h"

namespace mra::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

class HeartbeatSourceTest : public ::testing::Test {
 protected:
  common::UtcTime t0_ = FakeClock::default_start();
  FakeClock fake_{t0_};
  // Declared after fake_, which it refers to; members are destroyed in reverse, so the override
  // ends before its clock does.
  common::ClockOverride clock_guard_{fake_};
  testing::LogCapture log_{"movraradioagent"};
  SenderQueue queue_{2};
  FullQueueWarning full_{log::get("movraradioagent"), "Event queue"};
};

TEST_F(HeartbeatSourceTest, EachBeatCarriesTheTimeTheLinkLastChanged) {
  HeartbeatSource beats(queue_, full_, true);
  fake_.advance(5s);
  beats.queue(15, true, "here");
  fake_.advance(5s);
  beats.queue(4, false, "here");
  std::vector<HeartbeatTask> got;
  while (auto t = queue_.get_nowait()) got.push_back(std::get<HeartbeatTask>(t->payload));
  ASSERT_EQ(got.size(), 2u);
  // Up since the source was made; down since the second beat.
  EXPECT_EQ(got[0].connected_status_changed_at, t0_);
  EXPECT_EQ(got[1].interval, 4);
  EXPECT_FALSE(got[1].datasource_connected);
  EXPECT_EQ(got[1].connected_status_changed_at, t0_ + 10s);
}

TEST_F(HeartbeatSourceTest, OffItQueuesNothingAndKeepsTheMarker) {
  HeartbeatSource beats(queue_, full_, false);
  fake_.advance(5s);
  beats.queue(4, false, "here");
  EXPECT_TRUE(queue_.empty());
  // The disconnected beat would have flipped the marker at five seconds had the source been on.
  EXPECT_TRUE(beats.connected_status_age().value());
  EXPECT_EQ(beats.connected_status_age().changed_at(), t0_);
}

TEST_F(HeartbeatSourceTest, AFullQueueDropsTheBeatWithTheQueuesWarning) {
  HeartbeatSource beats(queue_, full_, true);
  // Two beats fill the queue and the third is dropped, hence a single warning, which names the
  // caller passed in.
  for (int i = 0; i < 3; ++i) beats.queue(15, true, "connection_loop_monitor");
  EXPECT_EQ(queue_.size(), 2u);
  const auto warnings = log_.messages(log::Level::warning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("connection_loop_monitor"), std::string::npos) << warnings[0];
}

// One pair of interrupts: the gap between them and whether the second one stops the program.
struct InterruptCase {
  const char* name;
  std::chrono::seconds second_after;
  bool stops;
};

// The rule in virtual time: each warned interrupt is also counted for the monitor loop, the
// stopping one is not (the stop ends the loop).
TEST(ConsoleInterruptsTest, ASecondInterruptStopsOnlyWithinTenSeconds) {
  const InterruptCase cases[] = {{"at once", 0s, true}, {"at the window's end", 10s, true}, {"after it", 11s, false}};
  const common::UtcTime t0 = FakeClock::default_start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rule has no earlier interrupt, so the first one in each case only warns.
    ConsoleInterrupts rule;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(rule.stops_at(t0));
    EXPECT_EQ(rule.stops_at(t0 + c.second_after), c.stops);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // A stopping interrupt leaves the remembered time at t0; one that only warns moves it, so 11 s
    // later becomes the start of a new window.
    EXPECT_EQ(rule.last_interrupt(), c.stops ? t0 : t0 + c.second_after);
    EXPECT_EQ(out.find("Stopping the MOVRA Agent") != std::string::npos, c.stops) << out;
    EXPECT_EQ(ConsoleInterrupts::pending(), c.stops ? 1 : 2);
    while (ConsoleInterrupts::pending() > 0) EXPECT_THROW(ConsoleInterrupts::take_pending(), KeyboardInterrupt);
  }
}

TEST(ConsoleInterruptsTest, EachCountedInterruptIsTakenOnce) {
  ConsoleInterrupts::notify();
  ConsoleInterrupts::notify();
  EXPECT_EQ(ConsoleInterrupts::pending(), 2);
  EXPECT_THROW(ConsoleInterrupts::take_pending(), KeyboardInterrupt);
  EXPECT_THROW(ConsoleInterrupts::take_pending(), KeyboardInterrupt);
  // With the count at zero, taking does nothing, so a loop may call it without checking first.
  EXPECT_NO_THROW(ConsoleInterrupts::take_pending());
  EXPECT_EQ(ConsoleInterrupts::pending(), 0);
}

}  // namespace
}  // namespace mra::agent
