#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/movra_sender_thread.h"
#include "common/clock.h"
#include "fake_clock.h"
#include "join_with_deadline.h"
#include "log_capture.h"
#include "movra/http_transport.h"
#include "workers/radio_event.h"

namespace mra::testing {

// A transport whose answers a test scripts; it keeps every request with the virtual time at
// which it was sent.
class ScriptedTransport final : public movra::HttpTransport {
 public:
  struct Call {
    movra::HttpRequest request;
    common::UtcTime at;
  };
  // Called on the sender thread with the request and its 1-based number.
  using Script = std::function<movra::HttpResult(const movra::HttpRequest&, size_t)>;

  explicit ScriptedTransport(Script script) : script_(std::move(script)) {}

  movra::HttpResult send(const movra::HttpRequest& request) override {
    size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({request, common::clock().now()});
      n = calls_.size();
    }
    movra::HttpResult result = script_(request, n);
    changed_.notify_all();
    return result;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Real-time bound: a thread that stalls fails the test instead of hanging it.
  bool wait_for_calls(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

  static movra::HttpResult answer(long status, std::string body = R"({"data": {}})") {
    movra::HttpResult r;
    r.outcome = movra::HttpResult::Outcome::response;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static movra::HttpResult unreachable() {
    movra::HttpResult r;
    r.outcome = movra::HttpResult::Outcome::unreachable;
    r.error = "Couldn't connect to server";
    return r;
  }
  // A request that failed on this side before any answer, as with a service URL libcurl
  // will not use.
  static movra::HttpResult failed_here() {
    movra::HttpResult r;
    r.outcome = movra::HttpResult::Outcome::failed;
    r.error = "URL using bad/illegal format or missing URL";
    return r;
  }

 private:
  Script script_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Call> calls_;
};

inline common::DeviceRecord device(std::int64_t radio_id, std::optional<std::string> name = std::nullopt) {
  common::DeviceRecord d{{"id", std::int64_t{radio_id + 1000}}, {"radio_id", radio_id}};
  if (name) d.set("name", *name);
  return d;
}

// An event that makes a fresh or known actor post an observation.
inline workers::RadioEvent online_event(common::UtcTime at) {
  workers::RadioEvent e;
  e.action = workers::RADIO_ACTION_DEVICE_STATE_CHANGED;
  e.event_time = at;
  e.radio_online = true;
  return e;
}

// Polls `condition` until it holds or `limit` of real time has passed.
inline bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Requests a stop and joins, moving virtual time on so that a parked take ends.
inline void stop_and_join(agent::MovraSenderThread& thread, FakeClock& fake) {
  thread.request_stop();
  join_with_deadline([&thread](std::chrono::milliseconds slice) { return thread.join_for(slice); },
                     "sender thread " + thread.name, [&fake] { fake.advance_to_next_deadline(); });
}

// Virtual time, a store in a temporary file, a queue and a client on a scripted transport.
class SenderThreadTest : public ::testing::Test {
 protected:
  SenderThreadTest()
      : db_path_(std::filesystem::path(::testing::TempDir()) /
                 ("sender-" + std::to_string(::getpid()) + "-" + file_name_of_test() + ".db")) {
    std::filesystem::remove(db_path_);
    db_ = std::make_unique<radiodb::MovraRadioDB>(db_path_.string());
  }
  ~SenderThreadTest() override {
    std::error_code ignored;
    std::filesystem::remove(db_path_, ignored);
  }

  std::unique_ptr<agent::MovraSenderThread> make_sender(std::shared_ptr<ScriptedTransport> transport,
                                                        const common::SectionMap& config = {},
                                                        std::optional<size_t> capacity = std::nullopt,
                                                        common::StopSource* program_stop = nullptr) {
    queue_ = std::make_shared<agent::SenderQueue>(capacity);
    return std::make_unique<agent::MovraSenderThread>(queue_, client_on(std::move(transport)),
                                                      common::read_movra_service_settings(config), "movra_sender",
                                                      *db_, program_stop);
  }

  // A sender with `lanes` clients, all on `transport`.
  std::unique_ptr<agent::MovraSenderThread> make_lanes(const std::shared_ptr<ScriptedTransport>& transport,
                                                       int lanes) {
    auto sender = make_sender(transport);
    std::vector<std::unique_ptr<movra::MovraClient>> more;
    for (int i = 1; i < lanes; ++i) more.push_back(client_on(transport));
    sender->use_clients(std::move(more));
    return sender;
  }

  static std::unique_ptr<movra::MovraClient> client_on(std::shared_ptr<ScriptedTransport> transport) {
    return std::make_unique<movra::MovraClient>(
        common::SectionMap{{"service_url", "https://movra.test"}, {"token", "t0k3n"}, {"provider_key", "K"}},
        movra::MovraClientArgs{}, std::move(transport));
  }

  // The test's name, its "/" (of a table case) made a "_".
  static std::string file_name_of_test() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
  }

  FakeClock fake_;
  common::ClockOverride clock_guard_{fake_};
  LogCapture log_{"MovraSenderThread"};
  std::filesystem::path db_path_;
  std::unique_ptr<radiodb::MovraRadioDB> db_;
  std::shared_ptr<agent::SenderQueue> queue_;
};

}  // namespace mra::testing
