#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "common/clock.h"

namespace mra::testing {

// Virtual time for tests. now() only moves when the test says so (advance, set_now) or, in
// auto-advance mode, when a thread waits: the wait then jumps time to its own deadline, so a
// single loop runs through pauses and back-off instantly with exact virtual times.
//
// In manual mode a waiting thread sleeps until virtual time reaches its deadline or it is
// woken; tests use wait_for_waiters() to know a thread is parked before advancing.
//
// Like the real clocks, it keeps a wall time (now) and a monotonic time (steady_now) in which
// timeouts elapse: advancing moves both, set_now() forward moves both, and set_now() backward
// is a step of the wall clock alone.
class FakeClock final : public common::Clock {
 public:
  explicit FakeClock(common::UtcTime start = default_start());

  static common::UtcTime default_start();

  common::UtcTime now() override;
  common::SteadyTime steady_now() override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                common::Duration timeout, const std::function<bool()>& done) override;

  void advance(common::Duration d);
  void set_now(common::UtcTime t);
  void set_auto_advance(bool on);

  // Number of threads parked in wait_for right now.
  int waiters();
  // Blocks (in real time, up to `limit`) until at least `n` threads are parked. Returns
  // false when that did not happen in time.
  bool wait_for_waiters(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The earliest deadline among parked threads.
  std::optional<common::UtcTime> next_deadline();
  // Moves virtual time to the earliest parked deadline; false when nothing is parked.
  bool advance_to_next_deadline();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  void move_locked(common::Duration d);  // both times forward by d

  common::UtcTime now_;
  common::SteadyTime steady_{};
  bool auto_advance_ = false;
  std::multimap<common::SteadyTime, int> deadlines_;  // in steady time
  int next_id_ = 0;
};

}  // namespace mra::testing
