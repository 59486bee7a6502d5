#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_metrics.h"
#include "agent/errors.h"
#include "agent/full_queue_warning.h"
#include "agent/sender_task.h"
#include "agent/sender_worker.h"
#include "agent/value_marker.h"
#include "common/log.h"
#include "common/records.h"
#include "common/settings_schema.h"
#include "common/stop_source.h"
#include "movra/movra_client.h"
#include "radiodb/movra_radio_db.h"
#include "trbonet/radio_system.h"
#include "workers/radio_event.h"

namespace mra::agent {

// The agent application: owns the live and history queues and the two sender threads,
// connects to the dispatch server through the radio system, puts the radio events it hands
// over on the queues, and runs the connection monitor on the host thread until stop().
//
// Threads: construction, start() and everything it calls run on the host thread; the sink's
// entry points run on the SDK's event threads and touch only the queues and the metrics; stop()
// may come from any thread. The console's interrupt reaches the monitor through
// notify_console_interrupt(), which a signal handler may call.
class MovraRadioAgentApp final : public trbonet::RadioEventSink {
 public:
  static constexpr int CONNECTION_MONITOR_LOOP_INTERVAL_SECONDS = 15;
  static constexpr int FIRST_RECONNECT_WAIT_SECONDS = 2;
  static constexpr int MAX_RECONNECT_WAIT_SECONDS = 30;
  static constexpr std::chrono::seconds KEYBOARD_INTERRUPT_WINDOW{10};
  static constexpr std::size_t EVENT_QUEUE_CAPACITY = 10000;

  // Makes the MovraClient of a new sender thread from the "movra_service" settings.
  using ClientFactory = std::function<std::unique_ptr<movra::MovraClient>(const common::MovraServiceSettings& config)>;
  // Makes a sender thread (not yet started) on `queue` with that name.
  using SenderFactory = std::function<std::unique_ptr<SenderWorker>(
      std::shared_ptr<SenderQueue> queue, const common::MovraServiceSettings& config, const std::string& name)>;

  // What the application works with, built by the process's composition root (or a test).
  // The radio-system client and the store must be given; an empty factory makes a
  // MovraClient from `settings`, or a MovraSenderThread with such a client;
  // without a stop source the application makes one of its own.
  struct Collaborators {
    trbonet::RadioSystem* tclient = nullptr;
    radiodb::MovraRadioDB* radiodb = nullptr;
    common::MovraServiceSettings settings = common::read_movra_service_settings({});
    ClientFactory make_client;
    SenderFactory make_sender;
    common::StopSource* stop = nullptr;
  };

  // The process's one application, once the composition root has built it; throws
  // std::logic_error before. It is never destroyed, so that sender threads still running at
  // exit do not hold the process up.
  static MovraRadioAgentApp& instance();
  // Makes `app` the one instance() gives (the composition root, once).
  static void set_instance(MovraRadioAgentApp& app);

  // Throws std::invalid_argument when the client or the store is missing.
  explicit MovraRadioAgentApp(Collaborators collaborators);
  // Tells the sender threads to stop and waits for them; detaches the handlers, which point
  // at this object.
  ~MovraRadioAgentApp() override;
  MovraRadioAgentApp(const MovraRadioAgentApp&) = delete;
  MovraRadioAgentApp& operator=(const MovraRadioAgentApp&) = delete;

  // Runs on the host thread until a stop request ends the monitor loop. Throws
  // KeyboardInterrupt after a second console interrupt within 10 s (the application is then
  // stopped), and lets any other failure of a monitor cycle through (the sender threads are
  // then not told to stop).
  void start();
  // Any thread; does not wait for the loops or the threads. Safe before start() and twice:
  // only the first call does anything.
  void stop();
  // Whether the program's stop source was stopped.
  bool stop_requested() const { return stop_source_.stop_requested(); }
  common::StopSource& stop_source() { return stop_source_; }

  // Hooks of the service, set before start(). The status endpoint's figures: the queues, the
  // senders, the dispatch link and its events report to them. The monitor tick: called by the
  // monitor and reconnect loops at least once a second while they run (the systemd watchdog).
  void use_metrics(AgentMetrics& metrics);
  void set_monitor_tick(std::function<void()> tick);
  AgentMetrics* metrics() const { return metrics_; }

  // Async-signal-safe: only counts the interrupt in a lock-free atomic. The monitor and
  // reconnect loops notice it at the latest at the end of their current one-second wait, or
  // at once when the stop source's wake() follows.
  static void notify_console_interrupt() noexcept;
  // Interrupts counted and not yet handled by a monitor loop.
  static int console_interrupts_pending() noexcept;

  // Waits in real time, up to `limit` in all, for the sender threads that exist to end (after
  // stop()). True when every one ended.
  bool join_sender_threads(std::chrono::milliseconds limit);

  // The steps of start().
  void ensure_sender_threads();
  void init_trbonet_client();
  void connection_monitor_loop();
  void reconnect_loop();
  // Asks each listed device's history, the monitor tick called after every answer.
  void catchup();
  // One connection attempt, the monitor tick called before and after it.
  bool connect_ticking();

  // The sink of the radio system's events: puts one device event on the live or history queue
  // without waiting, and counts each SDK event for the metrics. Never throw.
  void handle_update(const common::DeviceRecord& device, const workers::RadioEvent& event) override;
  void handle_history_update(const common::DeviceRecord& device, const workers::RadioEvent& event) override;
  void on_source_event(std::string_view sdk_event) override;
  // Detaches, then attaches the radio system's handlers to this sink, so that each is attached
  // once.
  void register_trbonet_handlers();
  void unregister_trbonet_handlers();

  // The sender threads, or null before the first start of each.
  std::shared_ptr<SenderWorker> movra_sender() const;
  std::shared_ptr<SenderWorker> movra_history_sender() const;

  log::Logger& logger;
  trbonet::RadioSystem& tclient;
  radiodb::MovraRadioDB& radiodb;
  const common::MovraServiceSettings config;
  const bool heartbeat_enabled;
  const bool manual_location_is_green;
  const bool catchup_enabled;
  const std::int64_t history_hours;
  // Host thread only.
  common::UtcTime _last_keyboard_interrupt;
  value_marker<bool> connected_status_age;
  const std::shared_ptr<SenderQueue> event_queue;
  const std::shared_ptr<SenderQueue> history_event_queue;

 private:
  void connection_monitor_cycle();
  // Handles a console interrupt noticed in a cycle; throws KeyboardInterrupt on the second
  // within the window.
  void on_keyboard_interrupt();
  // Throws KeyboardInterrupt (taking one from the count) when an interrupt is pending.
  void check_console_interrupt();
  // One second of a loop's wait, cut short by a stop or a console interrupt.
  void wait_one_second();
  void queue_heartbeat(std::int64_t interval, bool connected, const char* where);
  void ensure_sender_thread(std::shared_ptr<SenderWorker>& slot, const std::shared_ptr<SenderQueue>& queue,
                            const std::string& name);
  // Tells the metrics what the monitor found of the dispatch link.
  void note_link(bool up);

  // The program's stop source, or the application's own when none was given.
  const std::unique_ptr<common::StopSource> own_stop_;
  common::StopSource& stop_source_;
  // Set by the first stop(): the later ones do nothing.
  std::atomic<bool> stopping_{false};
  const SenderFactory make_sender_;
  AgentMetrics* metrics_ = nullptr;
  std::function<void()> monitor_tick_;

  // The warnings of a full live or history queue, few lines however many tasks are lost.
  FullQueueWarning event_queue_full_{logger, "Event queue"};
  FullQueueWarning history_queue_full_{logger, "History event queue"};

  // Held from the stop check to the start of a sender thread, and by stop() around stopping
  // and around telling the threads: no thread starts after a stop(), every one is told.
  mutable std::mutex senders_mutex_;
  std::shared_ptr<SenderWorker> movra_sender_;
  std::shared_ptr<SenderWorker> movra_history_sender_;

};

}  // namespace mra::agent
