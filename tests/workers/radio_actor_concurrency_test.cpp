#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "workers/radio_actor.h"

namespace mra::workers {
namespace {

// One actor driven from several threads: the lock keeps steps whole, so every event yields
// exactly one observation and the memory ends consistent.
TEST(RadioActorConcurrency, StepsOfOneActorNeverOverlap) {
  log::get("workers.radio_proxy").set_level(log::Level::error);
  auto actor = radio_actor(1, "R1");
  std::atomic<int> posted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        RadioEvent e;
        e.action = RADIO_ACTION_DEVICE_LOCATION_CHANGED;
        e.event_time = common::make_utc(2024, 1, 1) + std::chrono::seconds(i);
        e.gps_info = common::GpsInfoRecord{{"info_date", *e.event_time},
                                           {"longitude", 10.0 + t},
                                           {"latitude", 20.0 + i * 1e-4}};
        e.radio_online = (i % 2) == 0;
        if (actor->send(e).second) posted.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(posted.load(), 800);
  EXPECT_TRUE(is_valid(actor->coroutine->_latest_gps_info));
  log::get("workers.radio_proxy").set_level(log::Level::notset);
}

}  // namespace
}  // namespace mra::workers
