/*
 * Checks the replaceable process clock, the StopEvent that waits on it, and the real SystemClock.
 * ClockOverride puts a FakeClock in place for a scope, so waits of seconds or hours finish when
 * the test moves virtual time. In the threaded fake-clock tests a waiter must be registered before
 * time moves or the event is set.
 */
#include "common/clock.h"

#include <thread>

#include <gtest/gtest.h>

#include "fake_clock.h"

namespace mra::common {
namespace {

using namespace std::chrono;
using testing::FakeClock;

TEST(ClockOverride, InstallsAndRestoresTheProcessClock) {
  FakeClock fake;
  {
    ClockOverride guard(fake);
    EXPECT_EQ(clock().now(), fake.now());
  }
  EXPECT_NE(&clock(), static_cast<Clock*>(&fake));
}

TEST(FakeClock, AutoAdvanceJumpsToEachDeadline) {
  FakeClock fake;
  ClockOverride guard(fake);
  fake.set_auto_advance(true);
  const UtcTime start = fake.now();
  // With auto-advance on, each sleep moves the fake clock to its own deadline, so 2 s and 4 s add
  // up to 6 s without blocking.
  clock().sleep_for(seconds(2));
  clock().sleep_for(seconds(4));
  EXPECT_EQ(fake.now() - start, seconds(6));
}

TEST(StopEvent, WaitEndsAtTimeoutInVirtualTime) {
  FakeClock fake;
  ClockOverride guard(fake);
  StopEvent stop;
  bool result = true;
  std::thread waiter([&] { result = stop.wait(seconds(15)); });
  // If time moved before the waiter had registered, its deadline would be counted from the later
  // time and the join below could hang.
  ASSERT_TRUE(fake.wait_for_waiters(1));
  EXPECT_EQ(fake.next_deadline(), fake.now() + seconds(15));
  fake.advance(seconds(14));
  EXPECT_EQ(fake.waiters(), 1);
  fake.advance(seconds(1));
  waiter.join();
  EXPECT_FALSE(result);
}

// Timeouts elapse in steady time: a wall clock set back does not stretch them, and the
// steady time never goes back.
TEST(FakeClock, SettingTheWallClockBackLeavesSteadyTimeAndTimeouts) {
  FakeClock fake;
  ClockOverride guard(fake);
  StopEvent stop;
  std::thread waiter([&] { stop.wait(seconds(10)); });
  ASSERT_TRUE(fake.wait_for_waiters(1));
  const SteadyTime steady = fake.steady_now();
  fake.advance(seconds(4));
  // 4 of the 10 seconds are used up, so 6 remain even though the wall clock drops by an hour.
  fake.set_now(fake.now() - hours(1));
  EXPECT_EQ(fake.steady_now() - steady, seconds(4));
  EXPECT_EQ(fake.next_deadline(), fake.now() + seconds(6));
  fake.advance(seconds(6));
  waiter.join();
  fake.set_now(fake.now() + seconds(30));  // forward: time passed
  EXPECT_EQ(fake.steady_now() - steady, seconds(40));
}

TEST(StopEvent, SetWakesAWaiterAtOnce) {
  FakeClock fake;
  ClockOverride guard(fake);
  StopEvent stop;
  bool result = false;
  std::thread waiter([&] { result = stop.wait(hours(1)); });
  ASSERT_TRUE(fake.wait_for_waiters(1));
  stop.set();
  waiter.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(stop.wait(seconds(1)));  // stays set
}

TEST(SystemClock, WaitReturnsWhenDone) {
  SystemClock real;
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  std::thread setter([&] {
    std::lock_guard lock(m);
    flag = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  // The predicate covers a setter that ran before the wait began, when its notification would have
  // been missed.
  EXPECT_TRUE(real.wait_for(lock, cv, seconds(30), [&] { return flag; }));
  lock.unlock();
  setter.join();
}

}  // namespace
}  // namespace mra::common
