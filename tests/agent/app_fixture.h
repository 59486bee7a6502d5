#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/movra_radio_agent_app.h"
#include "common/clock.h"
#include "fake_clock.h"
#include "fake_radio_system.h"
#include "log_capture.h"
#include "movra/reachability_listener.h"
#include "radiodb/movra_radio_db.h"
#include "tz_override.h"

namespace mra::testing {

// A clock that lets a test act before every timed wait, at the virtual time of that wait.
// Wraps a FakeClock, usually in auto-advance mode, so that one host thread runs through its
// waits instantly and the test steps in at exact virtual times.
class HookedClock final : public common::Clock {
 public:
  explicit HookedClock(FakeClock& inner) : inner_(inner) {}
  std::function<void(common::UtcTime now)> before_wait;

  common::UtcTime now() override { return inner_.now(); }
  common::SteadyTime steady_now() override { return inner_.steady_now(); }
  bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, common::Duration timeout,
                const std::function<bool()>& done) override {
    if (before_wait) {
      // Released as a real wait would, so that the hook may do what another thread would.
      lock.unlock();
      before_wait(inner_.now());
      lock.lock();
    }
    return inner_.wait_for(lock, cv, timeout, done);
  }

 private:
  FakeClock& inner_;
};

// A stand-in sender thread: runs nothing, and ends when told to stop or when the test says.
struct FakeSenderState {
  std::string name;
  std::shared_ptr<agent::SenderQueue> queue;
  common::UtcTime made_at;
  std::atomic<bool> started{false};
  std::atomic<bool> alive{false};
  std::atomic<bool> stop_requested{false};
  // Set by tests that end a sender themselves.
  std::atomic<bool> killed{false};
  // The application's stop flag when this sender was made.
  bool stop_flag_at_creation = false;
  // The listener of its posts, and whether it was given before the start.
  movra::ReachabilityListener* reachability = nullptr;
  bool reachability_before_start = false;
};

class FakeSender final : public agent::SenderWorker {
 public:
  explicit FakeSender(std::shared_ptr<FakeSenderState> state) : state_(std::move(state)) {}
  void start() override {
    state_->started = true;
    state_->alive = true;
  }
  bool is_alive() const override { return state_->alive.load(); }
  void request_stop() override {
    state_->stop_requested = true;
    state_->alive = false;
  }
  bool join_for(std::chrono::milliseconds) override { return !state_->alive.load(); }
  void use_reachability(movra::ReachabilityListener& listener) override {
    state_->reachability = &listener;
    state_->reachability_before_start = !state_->started;
  }

 private:
  std::shared_ptr<FakeSenderState> state_;
};

// An application on a fake radio system, fake senders, a store in a temporary file and
// virtual time.
class AppTest : public ::testing::Test {
 protected:
  AppTest()
      : db_path_(std::filesystem::path(::testing::TempDir()) /
                 ("app-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db")) {
    std::filesystem::remove(db_path_);
    db_ = std::make_unique<radiodb::MovraRadioDB>(db_path_.string());
    fake_.set_auto_advance(true);
  }
  ~AppTest() override {
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove(db_path_, ignored);
  }

  agent::MovraRadioAgentApp& make_app(const common::SectionMap& config = {}) {
    agent::MovraRadioAgentApp::Collaborators c;
    c.tclient = &client_;
    c.radiodb = db_.get();
    c.settings = common::read_movra_service_settings(config);
    c.stop = program_stop_;
    c.make_sender = [this](std::shared_ptr<agent::SenderQueue> queue, const common::MovraServiceSettings&,
                           agent::SenderKind kind) -> std::unique_ptr<agent::SenderWorker> {
      auto state = std::make_shared<FakeSenderState>();
      state->name = std::string(agent::sender_name(kind));
      state->queue = std::move(queue);
      state->made_at = common::clock().now();
      state->stop_flag_at_creation = app_ && app_->stop_requested();
      {
        std::lock_guard lock(senders_mutex_);
        senders_.push_back(state);
      }
      return std::make_unique<FakeSender>(state);
    };
    app_ = std::make_unique<agent::MovraRadioAgentApp>(std::move(c));
    return *app_;
  }

  std::vector<std::shared_ptr<FakeSenderState>> senders() const {
    std::lock_guard lock(senders_mutex_);
    return senders_;
  }

  // The tasks on a queue, taken off it.
  static std::vector<agent::SenderTask> drain(agent::SenderQueue& queue) {
    std::vector<agent::SenderTask> out;
    while (auto t = queue.get_nowait()) out.push_back(std::move(*t));
    return out;
  }
  static std::vector<agent::HeartbeatTask> heartbeats(agent::SenderQueue& queue) {
    std::vector<agent::HeartbeatTask> out;
    for (auto& t : drain(queue)) {
      if (auto* h = std::get_if<agent::HeartbeatTask>(&t.payload)) out.push_back(*h);
    }
    return out;
  }

  TzOverride tz_{"Etc/UTC"};
  common::UtcTime t0_ = FakeClock::default_start();
  FakeClock fake_{t0_};
  HookedClock hooked_{fake_};
  common::ClockOverride clock_guard_{hooked_};
  FakeRadioSystem client_;
  LogCapture log_{"movraradioagent"};
  std::filesystem::path db_path_;
  std::unique_ptr<radiodb::MovraRadioDB> db_;
  mutable std::mutex senders_mutex_;
  std::vector<std::shared_ptr<FakeSenderState>> senders_;
  // The program's stop source given to the next application made, if any (say &program_).
  common::StopSource program_;
  common::StopSource* program_stop_ = nullptr;
  std::unique_ptr<agent::MovraRadioAgentApp> app_;
};

}  // namespace mra::testing
