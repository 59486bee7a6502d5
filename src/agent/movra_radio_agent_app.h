#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_metrics.h"
#include "agent/connection_monitor.h"
#include "agent/console_interrupts.h"
#include "agent/errors.h"
#include "agent/full_queue_warning.h"
#include "agent/heartbeat_source.h"
#include "agent/history_catchup.h"
#include "agent/movra_reachability.h"
#include "agent/sender_kind.h"
#include "agent/sender_supervisor.h"
#include "agent/sender_task.h"
#include "agent/sender_worker.h"
#include "agent/service_events.h"
#include "common/log.h"
#include "common/records.h"
#include "common/settings_schema.h"
#include "common/stop_source.h"
#include "movra/movra_client.h"
#include "radio/radio_system.h"
#include "radiodb/movra_radio_db.h"
#include "workers/radio_event.h"

namespace mra::agent {

// The agent application: owns the live and history queues, wires the sender threads' supervisor,
// the heartbeat source, the catch-up and the connection monitor, and is the sink of the radio
// system's events. start() runs the monitor on the host thread until the program stops.
//
// Threads: construction, start() and everything it calls run on the host thread; the sink's
// entry points run on the radio system's event threads and touch only the queues and the
// metrics. The program's stop source stops the application, from any thread: its stop
// disconnects the radio system and tells the sender threads to stop.
class MovraRadioAgentApp final : public radio::RadioEventSink {
 public:
  static constexpr int CONNECTION_MONITOR_LOOP_INTERVAL_SECONDS = ConnectionMonitor::LOOP_INTERVAL_SECONDS;
  static constexpr int FIRST_RECONNECT_WAIT_SECONDS = ConnectionMonitor::FIRST_RECONNECT_WAIT_SECONDS;
  static constexpr int MAX_RECONNECT_WAIT_SECONDS = ConnectionMonitor::MAX_RECONNECT_WAIT_SECONDS;
  static constexpr std::chrono::seconds KEYBOARD_INTERRUPT_WINDOW = ConsoleInterrupts::WINDOW;
  static constexpr std::size_t EVENT_QUEUE_CAPACITY = 10000;

  // Makes the MovraClient of a new sender thread from the "movra_service" settings.
  using ClientFactory = std::function<std::unique_ptr<movra::MovraClient>(const common::MovraServiceSettings& config)>;
  using SenderFactory = SenderSupervisor::Factory;

  // What the application works with, built by the process's composition root (or a test).
  // The radio-system client and the store must be given; an empty factory makes a
  // MovraClient from `settings`, or a MovraSenderThread with such a client;
  // without a stop source the application makes one of its own.
  struct Collaborators {
    radio::RadioSystem* tclient = nullptr;
    radiodb::MovraRadioDB* radiodb = nullptr;
    common::MovraServiceSettings settings = common::read_movra_service_settings({});
    ClientFactory make_client;
    SenderFactory make_sender;
    common::StopSource* stop = nullptr;
    // How many observations the live sender has in flight at most, each with a client of its
    // own from `make_client`; and whether the default clients keep their connection open.
    int connections = 1;
    bool keep_alive = false;
  };

  // Throws std::invalid_argument when the client or the store is missing.
  explicit MovraRadioAgentApp(Collaborators collaborators);
  // Stops the sender threads and waits for them; detaches the handlers, which point at this
  // object. Never disconnects or logs a stop: that is the stop request's.
  ~MovraRadioAgentApp() override;
  MovraRadioAgentApp(const MovraRadioAgentApp&) = delete;
  MovraRadioAgentApp& operator=(const MovraRadioAgentApp&) = delete;

  // Runs on the host thread until a stop request ends the monitor loop (a second console
  // interrupt within 10 s is one: ConsoleInterrupts), and lets any failure of a monitor cycle
  // through (the sender threads are then not told to stop).
  void start();
  // Any thread: requests the program's stop, which does the stopping once, however many ask.
  // Does not wait for the loops or the threads.
  void stop() { stop_source_.request_stop(); }
  bool stop_requested() const { return stop_source_.stop_requested(); }
  common::StopSource& stop_source() { return stop_source_; }

  // Hooks of the service, set before start(). The status endpoint's figures: the queues, the
  // senders, the dispatch link and its events report to them. The monitor tick: called by the
  // monitor and reconnect loops at least once a second while they run (the systemd watchdog).
  void use_metrics(AgentMetrics& metrics);
  // The system log's events: the dispatch link down and back, Movra unreachable and back, once
  // each for the whole application. `events` outlives the application.
  void use_service_events(ServiceEvents& events);
  void set_monitor_tick(std::function<void()> tick) { monitor_.set_tick(std::move(tick)); }
  AgentMetrics* metrics() const { return metrics_; }

  // The console interrupts counted for the monitor loop and not yet handled by it.
  static int console_interrupts_pending() noexcept { return ConsoleInterrupts::pending(); }

  // Waits in real time, up to `limit` in all, for the sender threads that exist to end (after
  // stop()). True when every one ended.
  bool join_sender_threads(std::chrono::milliseconds limit) { return senders_.join(limit); }

  // The steps of start(), for the tests that drive one alone.
  void ensure_sender_threads() { senders_.ensure_running(); }
  void catchup();

  // The sink of the radio system's events: puts one device event on the live or history queue
  // without waiting, and counts each source event for the metrics. Never throw.
  void handle_update(const common::DeviceRecord& device, const workers::RadioEvent& event) override;
  void handle_history_update(const common::DeviceRecord& device, const workers::RadioEvent& event) override;
  void on_source_event(std::string_view sdk_event) override;
  // Detaches, then attaches the radio system's handlers to this sink, so that each is attached
  // once.
  void register_trbonet_handlers();
  void unregister_trbonet_handlers();

  // The sender threads, or null before the first start of each.
  std::shared_ptr<SenderWorker> movra_sender() const { return senders_.live(); }
  std::shared_ptr<SenderWorker> movra_history_sender() const { return senders_.history(); }
  std::shared_ptr<SenderWorker> sender(SenderKind kind) const { return senders_.sender(kind); }
  // Every sender thread by its name, in SENDER_KINDS order; null before its first start.
  std::vector<std::pair<std::string, std::shared_ptr<SenderWorker>>> named_senders() const;
  // The queue the sender of that kind takes its tasks from.
  const std::shared_ptr<SenderQueue>& queue_of(SenderKind kind) const {
    return kind == SenderKind::live ? event_queue : history_event_queue;
  }

  const HeartbeatSource& heartbeats() const { return heartbeats_; }

  log::Logger& logger;
  radio::RadioSystem& tclient;
  radiodb::MovraRadioDB& radiodb;
  const common::MovraServiceSettings config;
  const bool heartbeat_enabled;
  const bool manual_location_is_green;
  const bool catchup_enabled;
  const std::int64_t history_hours;
  const std::shared_ptr<SenderQueue> event_queue;
  const std::shared_ptr<SenderQueue> history_event_queue;

 private:
  // What the program's stop does, once: disconnect, then tell the sender threads.
  void on_stop();

  // The program's stop source, or the application's own when none was given.
  const std::unique_ptr<common::StopSource> own_stop_;
  common::StopSource& stop_source_;
  AgentMetrics* metrics_ = nullptr;

  // The warnings of a full live or history queue, few lines however many tasks are lost.
  FullQueueWarning event_queue_full_{logger, "Event queue"};
  FullQueueWarning history_queue_full_{logger, "History event queue"};

  // Before the senders, whose clients report to it until they are gone.
  std::unique_ptr<MovraReachability> reachability_;
  SenderSupervisor senders_;
  HeartbeatSource heartbeats_;
  HistoryCatchup catchup_;
  ConnectionMonitor monitor_;
  // Last, so that it goes first: no stop reaches a half-destroyed application.
  std::optional<common::StopCallback> on_stop_;
};

}  // namespace mra::agent
