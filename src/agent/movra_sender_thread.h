#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent_metrics.h"
#include "agent/sender_task.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/settings_schema.h"
#include "common/stop_source.h"
#include "movra/heartbeat_body.h"
#include "movra/movra_client.h"
#include "radiodb/movra_radio_db.h"
#include "workers/radio_actor.h"

namespace mra::agent {

// A device event that carries no device record.
class MissingDeviceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The worker that consumes one task queue: runs each radio's actor, posts what it returns,
// records event times in the status store, posts heartbeats, and backs off (1 to 20 s before
// each take, or the longer wait a "not now" answer asked for, at most 300 s) while the service
// cannot be reached or is not taking requests. After start() everything but its stop
// source belongs to the thread. The stop source is its own, a child of the program's: a
// program stop ends it, and so does request_stop() alone.
class MovraSenderThread {
 public:
  static constexpr int MAX_PAUSE_SECONDS = 20;
  static constexpr std::chrono::seconds TAKE_TIMEOUT{1};
  static constexpr std::chrono::seconds PULSE_INTERVAL{60};

  // `config` gives the thresholds handed to each new radio's actor; `stop` is the program's
  // stop source, if any.
  MovraSenderThread(std::shared_ptr<SenderQueue> event_queue, std::unique_ptr<movra::MovraClient> client,
                    common::MovraServiceSettings config, std::string name, radiodb::MovraRadioDB& radiodb,
                    common::StopSource* stop = nullptr);
  // Requests a stop and joins.
  ~MovraSenderThread();
  MovraSenderThread(const MovraSenderThread&) = delete;
  MovraSenderThread& operator=(const MovraSenderThread&) = delete;

  // Starts the platform thread, named `name`, which runs run(). Once only.
  void start();
  bool is_alive() const;
  // Stops this thread's source: a pause or an empty take ends at once; a task being sent is
  // finished.
  void request_stop();
  bool stop_requested() const { return stop_->stop_requested(); }
  // Waits, in real time, up to `limit` for the thread to end, then joins it; false when it
  // did not end in time (the thread is then left running and joinable).
  bool join_for(std::chrono::milliseconds limit);
  void join();

  // When the thread last moved on: before each pause, after each take. A pass waits at most
  // a pause, a take or one request between two marks.
  common::UtcTime last_progress() const;

  void run();
  void run_consumer();
  void handle_update(const std::optional<common::DeviceRecord>& device, const workers::RadioEvent& event);
  std::shared_ptr<workers::ThreadSafeCoroutine> get_radio_proxy(const common::DeviceRecord& device);
  void handle_heartbeat(const HeartbeatTask& task);
  common::Json build_heartbeat(std::int64_t interval = 0, bool datasource_connected = false,
                               std::optional<common::UtcTime> connected_status_changed_at = std::nullopt);

  const std::string name;
  const std::unique_ptr<movra::MovraClient> movra_client;
  const std::shared_ptr<SenderQueue> event_queue;
  std::map<std::int64_t, std::shared_ptr<workers::ThreadSafeCoroutine>> radio_actors_map;
  radiodb::MovraRadioDB& radiodb;
  const common::MovraServiceSettings config;
  const common::UtcTime started_at;
  log::Logger& logger;
  // The status endpoint's figures of this sender, or null when it is off. Set before start().
  SenderMetrics* metrics = nullptr;

 private:
  void mark_progress(common::UtcTime now);
  // Waits `length` or until a stop, marking progress at least every MAX_PAUSE_SECONDS.
  void pause(std::chrono::seconds length);

  void dispatch(const SenderTask& task);

  const std::unique_ptr<common::StopSource> stop_;
  std::thread thread_;
  mutable std::mutex state_mutex_;
  std::condition_variable finished_cv_;
  bool started_ = false;
  bool finished_ = false;
  AtomicTime last_progress_;
};

}  // namespace mra::agent
