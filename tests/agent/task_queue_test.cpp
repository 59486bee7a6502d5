#include "agent/task_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_clock.h"

namespace mra::agent {
namespace {

using namespace std::chrono_literals;

TEST(TaskQueueTest, IsFirstInFirstOutAndRefusesAPutWhenFull) {
  TaskQueue<int> queue(2);
  EXPECT_TRUE(queue.put_nowait(1));
  EXPECT_TRUE(queue.put_nowait(2));
  EXPECT_FALSE(queue.put_nowait(3));
  EXPECT_TRUE(queue.full());
  EXPECT_EQ(queue.get_nowait(), 1);
  EXPECT_TRUE(queue.put_nowait(3));
  EXPECT_EQ(queue.get_nowait(), 2);
  EXPECT_EQ(queue.get_nowait(), 3);
  EXPECT_EQ(queue.get_nowait(), std::nullopt);
}

TEST(TaskQueueTest, WithoutCapacityHasNoLimit) {
  TaskQueue<int> queue;
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(queue.put_nowait(i));
  EXPECT_EQ(queue.size(), 20000u);
  EXPECT_FALSE(queue.full());
}

TEST(TaskQueueTest, AnEmptyTakeWaitsItsTimeoutInVirtualTime) {
  testing::FakeClock fake;
  common::ClockOverride guard(fake);
  fake.set_auto_advance(true);
  TaskQueue<int> queue;
  const auto before = fake.now();
  EXPECT_EQ(queue.get(1s), std::nullopt);
  EXPECT_EQ(fake.now() - before, 1s);
}

TEST(TaskQueueTest, APutWakesAWaitingTake) {
  testing::FakeClock fake;
  common::ClockOverride guard(fake);
  TaskQueue<int> queue;
  std::optional<int> taken;
  std::thread consumer([&] { taken = queue.get(1s); });
  ASSERT_TRUE(fake.wait_for_waiters(1));
  EXPECT_TRUE(queue.put_nowait(7));
  fake.advance(2s);  // ends the wait even if the put failed to wake it
  consumer.join();
  EXPECT_EQ(taken, 7);
}

}  // namespace
}  // namespace mra::agent
