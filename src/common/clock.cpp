/*
 * Hands out one replaceable clock and builds pauses and a stoppable wait on it. clock() reads an
 * atomic pointer, where null stands for the system clock, and a StopEvent wait uses whichever
 * clock it finds when it starts.
 */
#include "common/clock.h"

#include <atomic>

namespace mra::common {

namespace {
SystemClock& system_clock_instance() {
  // Never destroyed: threads that end during exit still read the time.
  static auto* const instance = new SystemClock;
  return *instance;
}
std::atomic<Clock*> current_clock{nullptr};
}  // namespace

void Clock::sleep_for(Duration d) {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock lock(m);
  wait_for(lock, cv, d, [] { return false; });
}

UtcTime SystemClock::now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

SteadyTime SystemClock::steady_now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

bool SystemClock::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           Duration timeout, const std::function<bool()>& done) {
  return cv.wait_for(lock, timeout, done);
}

Clock& clock() {
  Clock* c = current_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : system_clock_instance();
}

// Overrides nest: each remembers the clock it displaced, so they must end in reverse order, and
// the replacement must outlive its override.
ClockOverride::ClockOverride(Clock& replacement)
    : previous_(current_clock.exchange(&replacement, std::memory_order_acq_rel)) {}

ClockOverride::~ClockOverride() { current_clock.store(previous_, std::memory_order_release); }

void StopEvent::set() {
  {
    // Changed under the mutex, so that no waiter can test the flag, miss the notify and then
    // sleep.
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

void StopEvent::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool StopEvent::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopEvent::wait(Duration timeout) {
  std::unique_lock lock(mutex_);
  // The condition runs with mutex_ held, hence set_ and not is_set(), which would lock it again.
  return clock().wait_for(lock, cv_, timeout, [this] { return set_; });
}

}  // namespace mra::common
