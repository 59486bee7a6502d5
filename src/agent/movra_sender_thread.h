#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agent/agent_metrics.h"
#include "agent/sender_task.h"
#include "agent/sender_timing.h"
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
//
// Given more clients (use_clients()), the thread runs one lane per client, each posting what it
// takes, so that that many requests are in flight at once. A radio has at most one task in a
// lane: the next of its tasks waits, in arrival order, until that one is done, and other radios'
// tasks go past it. A task the service could not take now waits at the head of its radio's
// line, not at the end of the queue, so its radio keeps its order; the pause is the same one.
class MovraSenderThread {
 public:
  static constexpr int MAX_PAUSE_SECONDS = static_cast<int>(MAX_PAUSE.count());
  static constexpr std::chrono::seconds TAKE_TIMEOUT{1};
  static constexpr std::chrono::seconds PULSE_INTERVAL{60};
  // Tasks the lanes may hold back, per lane, while their radio has one in flight; once that
  // many wait, the lanes take nothing more from the queue until a radio's turn comes.
  static constexpr std::size_t WAITING_PER_LANE = 8;

  // `config` gives the thresholds handed to each new radio's actor; `stop` is the program's
  // stop source, if any.
  MovraSenderThread(std::shared_ptr<SenderQueue> event_queue, std::unique_ptr<movra::MovraClient> client,
                    common::MovraServiceSettings config, std::string name, radiodb::MovraRadioDB& radiodb,
                    common::StopSource* stop = nullptr);
  // Requests a stop and joins.
  ~MovraSenderThread();
  MovraSenderThread(const MovraSenderThread&) = delete;
  MovraSenderThread& operator=(const MovraSenderThread&) = delete;

  // One more lane per client, besides the first client's. Before start().
  void use_clients(std::vector<std::unique_ptr<movra::MovraClient>> clients);
  std::size_t lanes() const { return 1 + more_clients_.size(); }
  // Every client that posts, the first one first.
  std::vector<movra::MovraClient*> clients() const;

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
  // a pause, a take or one request between two marks. With lanes, a lane in a post counts from
  // the post's start, so that one lane hanging in a post shows while the others move on.
  common::UtcTime last_progress() const;

  void run();
  void run_consumer();
  void handle_update(const std::optional<common::DeviceRecord>& device, const workers::RadioEvent& event);
  void handle_update(const std::optional<common::DeviceRecord>& device, const workers::RadioEvent& event,
                     movra::MovraClient& client);
  std::shared_ptr<workers::ThreadSafeCoroutine> get_radio_proxy(const common::DeviceRecord& device);
  void handle_heartbeat(const HeartbeatTask& task);
  void handle_heartbeat(const HeartbeatTask& task, movra::MovraClient& client);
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
  // The back-off's next pause (the gauge's seconds, at most MAX_PAUSE_SECONDS, or the longer
  // wait the service asked for, which is then used up); logged.
  std::chrono::seconds pause_length(int gauge, std::optional<std::chrono::seconds>& asked_wait);
  // Logs the "Pulse" line when PULSE_INTERVAL has passed since `pulse_at`, and moves it.
  void log_pulse(common::UtcTime& pulse_at);
  void log_retry(const SenderTask& task, const movra::MovraRetryLaterException& e);

  // `radio` is the task's radio id when the caller has read it already.
  void dispatch(const SenderTask& task, movra::MovraClient& client, std::optional<std::int64_t> radio = std::nullopt);
  void update(const std::optional<common::DeviceRecord>& device, const workers::RadioEvent& event,
              movra::MovraClient& client, std::optional<std::int64_t> radio);
  // The actor of radio `radio_id`, made on first use from its device record.
  std::shared_ptr<workers::ThreadSafeCoroutine> actor_for(std::int64_t radio_id, const common::DeviceRecord& device);

  // A task a lane took, with its radio (none for a heartbeat) and the pause it was taken after.
  struct LaneJob {
    SenderTask task;
    std::optional<std::int64_t> radio;
    std::uint64_t pause_epoch = 0;
  };
  // A radio with a task in a lane or waiting for one.
  struct RadioLine {
    std::deque<SenderTask> waiting;
    bool busy = false;
  };
  void run_lanes();
  void run_lane(movra::MovraClient& client, AtomicTime& busy_since);
  // The next task for a lane: a waiting radio's next, else one from the queue; nothing after a
  // pause, an empty take, or a task that joined its radio's line.
  std::optional<LaneJob> next_job();
  // Whether the service wants a retry; logs the task then.
  bool deliver(const LaneJob& job, movra::MovraClient& client);
  void finish_job(LaneJob job, bool retry);

  const std::unique_ptr<common::StopSource> stop_;
  std::vector<std::unique_ptr<movra::MovraClient>> more_clients_;
  mutable std::mutex actors_mutex_;  // radio_actors_map, when lanes share it

  std::mutex lanes_mutex_;  // what follows, up to the take lock
  std::condition_variable lanes_cv_;
  std::unordered_map<std::int64_t, RadioLine> lines_;
  std::deque<std::int64_t> ready_;  // radios with waiting tasks and none in a lane, in turn
  std::size_t waiting_ = 0;
  int pause_gauge_ = 0;
  std::optional<std::chrono::seconds> asked_wait_;
  bool pause_due_ = false;
  common::SteadyTime paused_until_{};
  std::uint64_t pause_epoch_ = 0;
  common::UtcTime pulse_at_{};
  // One lane takes from the queue at a time: a task and its radio's place in line go together.
  std::mutex take_mutex_;

  std::thread thread_;
  mutable std::mutex state_mutex_;
  std::condition_variable finished_cv_;
  bool started_ = false;
  bool finished_ = false;
  AtomicTime last_progress_;
  // Per lane, from start(): when its post in flight began, or none between posts.
  std::unique_ptr<AtomicTime[]> lane_busy_since_;
};

}  // namespace mra::agent
