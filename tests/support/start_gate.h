#pragma once

#include <condition_variable>
#include <mutex>

namespace mra::testing {

// Lets a number of threads go on at once, when the last of them has arrived: what std::latch
// does, on a mutex and a condition variable. mingw-w64's g++ 12 makes a latch wait through a
// pool of waiters of its own, and there some waiters are never woken.
class StartGate {
 public:
  explicit StartGate(int threads) : waiting_for_(threads) {}

  void arrive_and_wait() {
    std::unique_lock lock(mutex_);
    if (--waiting_for_ == 0) {
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [this] { return waiting_for_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  int waiting_for_;
};

}  // namespace mra::testing
