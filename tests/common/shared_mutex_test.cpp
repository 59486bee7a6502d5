#include "common/shared_mutex.h"

#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "start_gate.h"

namespace mra::common {
namespace {

// Threads that use a new lock at once, as the first records of several threads do with the
// names they intern, each hold it: every key is added once, by one of them.
TEST(SharedMutex, ThreadsThatFirstUseANewLockAtOnceEachHoldIt) {
  constexpr int ROUNDS = 100;
  constexpr int THREADS = 8;
  constexpr int KEYS = 40;
  for (int round = 0; round < ROUNDS; ++round) {
    SharedMutex mutex;
    std::unordered_map<int, std::string> added;
    int adds = 0;
    testing::StartGate start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int key = 0; key < KEYS; ++key) {
          {
            std::shared_lock lock(mutex);
            if (added.contains(key)) continue;
          }
          std::unique_lock lock(mutex);
          if (added.emplace(key, std::to_string(key)).second) ++adds;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(adds, KEYS) << "round " << round;
    ASSERT_EQ(added.size(), static_cast<std::size_t>(KEYS)) << "round " << round;
  }
}

}  // namespace
}  // namespace mra::common
