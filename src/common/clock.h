#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "common/time_text.h"

namespace mra::common {

using Duration = std::chrono::microseconds;
// A reading of a clock that never steps: for deadlines that a change of the wall clock must
// not move.
using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, Duration>;

// The one source of "now" and of every timed wait in the program. Production code uses the
// system clock; tests install a FakeClock so pauses, thresholds and back-off run in virtual time.
class Clock {
 public:
  virtual ~Clock() = default;

  // The current UTC time, to the microsecond.
  virtual UtcTime now() = 0;
  // The monotonic time; wait_for's timeouts elapse in it.
  virtual SteadyTime steady_now() = 0;

  // Waits on `cv` (with `lock` held on entry and exit) until `done()` is true or `timeout`
  // of this clock's time has passed. Whoever makes `done()` true must notify `cv` while
  // holding, or after releasing, the mutex of `lock`. Returns the last value of `done()`.
  virtual bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        Duration timeout, const std::function<bool()>& done) = 0;

  // An uninterruptible pause.
  void sleep_for(Duration d);
};

// The real clock.
class SystemClock final : public Clock {
 public:
  UtcTime now() override;
  SteadyTime steady_now() override;
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Duration timeout,
                const std::function<bool()>& done) override;
};

// The process's clock: the system clock unless a test installed another one.
Clock& clock();

// Installs `replacement` as the process's clock for the lifetime of this object.
class ClockOverride {
 public:
  explicit ClockOverride(Clock& replacement);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  Clock* previous_;
};

// A flag that long-running loops wait on: set() wakes every wait at once. Like the stop
// event of a service, it stays set once set, until clear().
class StopEvent {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits through the process's clock; returns true when the event is set.
  bool wait(Duration timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace mra::common
