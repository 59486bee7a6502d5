#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/movra_radio_agent_app.h"
#include "app_fixture.h"
#include "join_with_deadline.h"
#include "sender_fixture.h"

namespace mra::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::AppTest;
using testing::device_record;
using testing::ScriptedTransport;

// Runs start() on a host thread of its own; the test ends it with stop() from its thread.
class HostThread {
 public:
  explicit HostThread(MovraRadioAgentApp& app) : done_(std::async(std::launch::async, [&app] { app.start(); })) {}
  // Waits for start() to return, moving virtual time on meanwhile.
  void join(testing::FakeClock& fake) {
    testing::join_with_deadline(done_, "start() after stop()", [&fake] { fake.advance_to_next_deadline(); });
  }

 private:
  std::future<void> done_;
};

class AppConcurrencyTest : public AppTest {
 protected:
  AppConcurrencyTest() { fake_.set_auto_advance(false); }
};

TEST_F(AppConcurrencyTest, StopFromAnotherThreadEndsTheMonitorWait) {
  auto& app = make_app();
  HostThread host(app);
  ASSERT_TRUE(fake_.wait_for_waiters(1));
  app.stop();
  host.join(fake_);
  for (const auto& s : senders()) EXPECT_TRUE(s->stop_requested);
}

TEST_F(AppConcurrencyTest, HandlersRunWhileTheMonitorReconnectsAndReloads) {
  auto& app = make_app();
  client_.server_devices = {device_record(7, "Unit 7", 3, 1), device_record(8, "Unit 8", 0, 4)};
  client_.on_connect = [this](int) {
    client_.load_devices();
    return true;
  };
  // Every third cycle finds the connection gone, so the handlers are detached and attached
  // again while events arrive.
  client_.on_is_connected = [this](int n) {
    if (n % 3 == 0) client_.set_connected(false);
  };
  HostThread host(app);

  workers::RadioEvent moved;
  moved.action = workers::RADIO_ACTION_DEVICE_LOCATION_CHANGED;
  moved.event_time = t0_;
  workers::RadioEvent state;
  state.action = workers::RADIO_ACTION_DEVICE_STATE_CHANGED;
  state.event_time = t0_;
  workers::RadioEvent history;
  history.action = workers::RADIO_ACTION_HISTORY_DATA_RECEIVED;
  history.event_time = t0_;
  std::atomic<bool> running{true};
  // Each producer goes on across several monitor cycles (and so reconnections); the third also
  // reloads the device list, as a mass change of the list does.
  auto produce = [&](const char* event, std::int64_t id, const workers::RadioEvent& radio_event) {
    for (int i = 0; i < 3000 && (i < 300 || fake_.now() < t0_ + 100s); ++i) {
      const auto devices = client_.copy_devices();
      if (!devices || devices->empty()) continue;
      const auto& device = (*devices)[static_cast<std::size_t>(id == 7 ? 0 : 1)];
      if (radio_event.action == workers::RADIO_ACTION_HISTORY_DATA_RECEIVED) {
        client_.load_devices();
        client_.raise_history(device, radio_event);
      } else {
        client_.raise_live(event, device, radio_event);
      }
    }
  };
  ASSERT_TRUE(fake_.wait_for_waiters(1));  // subscribed and monitoring
  std::thread driver([&] {
    while (running) {
      fake_.advance_to_next_deadline();
      std::this_thread::yield();
    }
  });
  std::thread a([&] { produce("DeviceLocationChanged", 7, moved); });
  std::thread b([&] { produce("DeviceStateChanged", 8, state); });
  std::thread c([&] { produce("HistoryDataReceived", 7, history); });
  a.join();
  b.join();
  c.join();
  running = false;
  driver.join();
  app.stop();
  host.join(fake_);

  // Every queued task is a whole event of a listed device or a heartbeat.
  size_t events = 0;
  for (const auto& task : drain(*app.event_queue)) {
    if (const auto* e = std::get_if<DeviceEvent>(&task.payload)) {
      ++events;
      ASSERT_TRUE(e->device);
      const auto id = e->device->get<std::int64_t>("id");
      EXPECT_TRUE(id == 7 || id == 8);
    }
  }
  EXPECT_GT(events, 0u);
  EXPECT_LE(events, 6000u);
  EXPECT_LE(drain(*app.history_event_queue).size(), 3000u);
  EXPECT_GT(client_.loads(), 1);
}

TEST_F(AppConcurrencyTest, NoSenderStartsAfterAStopAndEveryStartedOneIsTold) {
  for (int round = 0; round < 200; ++round) {
    auto& app = make_app();
    std::atomic<bool> go{false};
    std::size_t made_before_last_check = 0;
    std::size_t made_after_last_check = 0;
    std::thread ensure([&] {
      while (!go) std::this_thread::yield();
      while (!app.stop_requested()) {
        app.ensure_sender_threads();
        // End the current senders, so that the next call starts new ones.
        for (const auto& s : senders()) {
          if (!s->stop_requested) {
            s->killed = true;
            s->alive = false;
          }
        }
      }
      made_before_last_check = senders().size();
      app.ensure_sender_threads();
      made_after_last_check = senders().size();
    });
    go = true;
    app.stop();
    ensure.join();

    // A check that sees the stop starts none. A check that came just before it may start one
    // while the stop is being requested: that one is told too, like every one before it.
    EXPECT_EQ(made_after_last_check, made_before_last_check) << "round " << round;
    for (const auto& s : senders()) {
      EXPECT_TRUE(s->stop_requested || s->killed) << "round " << round;
      if (s->stop_flag_at_creation) {
        EXPECT_TRUE(s->stop_requested) << "round " << round;
      }
    }
    app_.reset();
    std::lock_guard lock(senders_mutex_);
    senders_.clear();
  }
}

TEST_F(AppConcurrencyTest, RealSenderThreadsPostTheHeartbeatAndEndAfterAStop) {
  auto transport = std::make_shared<ScriptedTransport>(
      [](const movra::HttpRequest&, size_t) { return ScriptedTransport::answer(200); });
  MovraRadioAgentApp::Collaborators c;
  c.tclient = &client_;
  c.radiodb = db_.get();
  c.make_client = [transport](const common::MovraServiceSettings&) {
    return std::make_unique<movra::MovraClient>(
        common::SectionMap{{"service_url", "https://movra.test"}, {"token", "t0k3n"}, {"provider_key", "K"}},
        movra::MovraClientArgs{}, transport);
  };
  app_ = std::make_unique<MovraRadioAgentApp>(std::move(c));
  auto& app = *app_;
  HostThread host(app);

  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (transport->calls().empty() && std::chrono::steady_clock::now() < limit) {
    fake_.advance_to_next_deadline();
    std::this_thread::yield();
  }
  ASSERT_FALSE(transport->calls().empty());
  const std::string body = transport->calls()[0].request.body;
  EXPECT_THAT(body, HasSubstr("\"interval\": 15"));
  EXPECT_THAT(body, HasSubstr("\"connected\": true"));

  app.stop();
  host.join(fake_);
  bool ended = false;
  for (int i = 0; i < 20000 && !ended; ++i) {
    ended = app.join_sender_threads(1ms);
    fake_.advance_to_next_deadline();
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(app.movra_sender()->is_alive());
  EXPECT_FALSE(app.movra_history_sender()->is_alive());
}

}  // namespace
}  // namespace mra::agent
