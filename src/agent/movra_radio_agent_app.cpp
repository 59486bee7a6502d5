#include "agent/movra_radio_agent_app.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "common/clock.h"
#include "common/time_text.h"
#include "movra/version.h"

namespace mra::agent {

using namespace std::chrono_literals;

namespace {

// Counts console interrupts; written by a signal handler, so it must be lock-free.
std::atomic<int> console_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

template <typename T>
T& given(T* collaborator, const char* what) {
  if (collaborator == nullptr) throw std::invalid_argument(std::string("MovraRadioAgentApp needs ") + what);
  return *collaborator;
}

std::atomic<MovraRadioAgentApp*> the_instance{nullptr};

MovraRadioAgentApp::ClientFactory default_client_factory() {
  return [](const common::MovraServiceSettings& config) {
    return std::make_unique<movra::MovraClient>(config, movra::MovraClientArgs{});
  };
}

MovraRadioAgentApp::SenderFactory default_sender_factory(MovraRadioAgentApp::ClientFactory make_client,
                                                         radiodb::MovraRadioDB& radiodb, common::StopSource* stop) {
  return [make_client = std::move(make_client), &radiodb, stop](std::shared_ptr<SenderQueue> queue,
                                                                 const common::MovraServiceSettings& config,
                                                                 const std::string& name) -> std::unique_ptr<SenderWorker> {
    return std::make_unique<MovraSenderWorker>(
        std::make_unique<MovraSenderThread>(std::move(queue), make_client(config), config, name, radiodb, stop));
  };
}

common::UtcTime epoch() { return common::UtcTime{}; }

}  // namespace

MovraRadioAgentApp& MovraRadioAgentApp::instance() {
  MovraRadioAgentApp* app = the_instance.load();
  if (app == nullptr) throw std::logic_error("No MovraRadioAgentApp has been built yet");
  return *app;
}

void MovraRadioAgentApp::set_instance(MovraRadioAgentApp& app) { the_instance.store(&app); }

MovraRadioAgentApp::MovraRadioAgentApp(Collaborators c)
    : logger(log::get("movraradioagent")),
      tclient(given(c.tclient, "a radio-system client")),
      radiodb(given(c.radiodb, "a status store")),
      config(std::move(c.settings)),
      heartbeat_enabled(config.heartbeat_enabled),
      manual_location_is_green(config.manual_location_is_green),
      catchup_enabled(config.catchup_enabled),
      history_hours(config.history_hours),
      _last_keyboard_interrupt(epoch()),
      connected_status_age(),
      event_queue(std::make_shared<SenderQueue>(EVENT_QUEUE_CAPACITY)),
      history_event_queue(std::make_shared<SenderQueue>()),
      own_stop_(c.stop != nullptr ? nullptr : std::make_unique<common::StopSource>()),
      stop_source_(c.stop != nullptr ? *c.stop : *own_stop_),
      make_sender_(c.make_sender ? std::move(c.make_sender)
                                 : default_sender_factory(c.make_client ? std::move(c.make_client)
                                                                        : default_client_factory(),
                                                          radiodb, &stop_source_)) {}

MovraRadioAgentApp::~MovraRadioAgentApp() {
  try {
    unregister_trbonet_handlers();
  } catch (...) {
    logger.exception(std::current_exception(), "Failed to unregister handlers.");
  }
  std::shared_ptr<SenderWorker> senders[2];
  {
    std::lock_guard lock(senders_mutex_);
    stopping_.store(true);
    stop_source_.request_stop();
    senders[0] = std::move(movra_sender_);
    senders[1] = std::move(movra_history_sender_);
  }
  for (auto& sender : senders) {
    if (sender) sender->request_stop();
  }
  // The senders' own destructors join them.
}

void MovraRadioAgentApp::notify_console_interrupt() noexcept {
  console_interrupts.fetch_add(1, std::memory_order_relaxed);
}

int MovraRadioAgentApp::console_interrupts_pending() noexcept {
  return console_interrupts.load(std::memory_order_relaxed);
}

std::shared_ptr<SenderWorker> MovraRadioAgentApp::movra_sender() const {
  std::lock_guard lock(senders_mutex_);
  return movra_sender_;
}

std::shared_ptr<SenderWorker> MovraRadioAgentApp::movra_history_sender() const {
  std::lock_guard lock(senders_mutex_);
  return movra_history_sender_;
}

void MovraRadioAgentApp::start() {
  logger.info("Starting MovraRadioAgentApp (version {})", movra::version_string);
  ensure_sender_threads();
  init_trbonet_client();
  connection_monitor_loop();
}

void MovraRadioAgentApp::stop() {
  // The signal's control thread and the end of the process both stop the application.
  if (stopping_.exchange(true)) return;
  logger.info("Stopping MovraRadioAgentApp");
  {
    std::lock_guard lock(senders_mutex_);
    // Wakes every wait at once, and ends a connection attempt in progress.
    stop_source_.request_stop();
  }

  // A failed disconnect must not leave the sender threads running: they are told to stop
  // whatever happened, and the failure goes on afterwards.
  std::exception_ptr failure;
  try {
    tclient.disconnect();
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(senders_mutex_);
    if (movra_sender_) movra_sender_->request_stop();
    if (movra_history_sender_) movra_history_sender_->request_stop();
  }
  if (failure) std::rethrow_exception(failure);
}

void MovraRadioAgentApp::use_metrics(AgentMetrics& metrics) {
  metrics_ = &metrics;
  metrics.watch_queue("live", event_queue);
  metrics.watch_queue("history", history_event_queue);
}

void MovraRadioAgentApp::set_monitor_tick(std::function<void()> tick) { monitor_tick_ = std::move(tick); }

void MovraRadioAgentApp::note_link(bool up) {
  if (metrics_ != nullptr) metrics_->dispatch_link(up, common::clock().now());
}

bool MovraRadioAgentApp::join_sender_threads(std::chrono::milliseconds limit) {
  std::shared_ptr<SenderWorker> senders[2];
  {
    std::lock_guard lock(senders_mutex_);
    senders[0] = movra_sender_;
    senders[1] = movra_history_sender_;
  }
  // Threads end in real time, whatever clock the program runs on.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all_ended = true;
  for (auto& sender : senders) {
    if (!sender) continue;
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    if (!sender->join_for(std::chrono::duration_cast<std::chrono::milliseconds>(left))) all_ended = false;
  }
  return all_ended;
}

void MovraRadioAgentApp::ensure_sender_threads() {
  std::lock_guard lock(senders_mutex_);
  if (stop_requested()) return;
  ensure_sender_thread(movra_sender_, event_queue, "movra_sender");
  ensure_sender_thread(movra_history_sender_, history_event_queue, "movra_history_sender");
}

void MovraRadioAgentApp::ensure_sender_thread(std::shared_ptr<SenderWorker>& slot,
                                              const std::shared_ptr<SenderQueue>& queue, const std::string& name) {
  if (slot && slot->is_alive()) {
    logger.debug("MovraSenderThread ({}) is alive.", name);
    return;
  }
  logger.info("Starting MovraSenderThread ({}).", name);
  // The ended thread, if any, is joined when its object goes; its queue keeps its tasks.
  slot = make_sender_(queue, config, name);
  if (metrics_ != nullptr) slot->use_metrics(metrics_->sender(name));
  slot->start();
}

void MovraRadioAgentApp::init_trbonet_client() {
  const bool connected = connect_ticking();
  note_link(connected);
  if (connected) {
    register_trbonet_handlers();
    catchup();
  }
}

void MovraRadioAgentApp::connection_monitor_loop() {
  while (!stop_requested()) {
    try {
      connection_monitor_cycle();
    } catch (const KeyboardInterrupt&) {
      on_keyboard_interrupt();
    }
  }
}

void MovraRadioAgentApp::connection_monitor_cycle() {
  check_console_interrupt();
  if (monitor_tick_) monitor_tick_();
  if (!tclient.is_connected()) {
    note_link(false);
    reconnect_loop();
    // A stop that ended the reconnect loop leaves the server unreached: subscribing, asking for
    // history and a heartbeat saying "connected" would report a link that is not there.
    if (stop_requested() && !tclient.is_connected()) return;
    note_link(true);
    register_trbonet_handlers();
    catchup();
  }
  if (heartbeat_enabled) queue_heartbeat(CONNECTION_MONITOR_LOOP_INTERVAL_SECONDS, true, "connection_loop_monitor");
  for (int i = 0; i < CONNECTION_MONITOR_LOOP_INTERVAL_SECONDS; ++i) {
    if (stop_requested()) break;
    wait_one_second();
  }
  ensure_sender_threads();
}

void MovraRadioAgentApp::reconnect_loop() {
  logger.info("Entering reconnect loop.");
  int wait = FIRST_RECONNECT_WAIT_SECONDS;
  if (stop_requested()) {
    logger.info("Stop requested, so exiting reconnect loop.");
    return;
  }
  logger.info("Attempting first reconnect.");
  while (!stop_requested() && !connect_ticking()) {
    logger.info("Will attempt reconnect in {} seconds.", wait);
    for (int i = 0; i < wait; ++i) {
      wait_one_second();
      if (stop_requested()) break;
    }
    wait = std::min(wait * 2, MAX_RECONNECT_WAIT_SECONDS);
    if (heartbeat_enabled) queue_heartbeat(wait, false, "reconnect_loop");
  }
  logger.info("Exiting reconnect loop.");
}

bool MovraRadioAgentApp::connect_ticking() {
  // A connect (with its device load) is one step: the watchdog hears of it before and after.
  if (monitor_tick_) monitor_tick_();
  const bool connected = tclient.connect();
  if (monitor_tick_) monitor_tick_();
  return connected;
}

void MovraRadioAgentApp::queue_heartbeat(std::int64_t interval, bool connected, const char* where) {
  const auto reading = connected_status_age.send(connected);
  if (event_queue->put_nowait(SenderTask::heartbeat(HeartbeatTask{interval, connected, reading.changed_at}))) {
    event_queue_full_.accepted();
  } else {
    event_queue_full_.rejected(where);
  }
}

void MovraRadioAgentApp::catchup() {
  if (!catchup_enabled) return;
  try {
    const auto devices = tclient.copy_devices();
    if (!devices) throw AgentError("The radio-system client holds no device list");
    for (const auto& device : *devices) {
      const common::UtcTime start = common::clock().now() - std::chrono::hours(history_hours);
      const auto radio_id = device.get<std::int64_t>("radio_id");
      if (!radio_id) throw AgentError("A listed device has no radio_id: " + device.to_string());
      logger.debug("Query history for radio {} from {}", *radio_id, common::time_text(start));
      const auto id = device.get<std::int64_t>("id");
      if (!id) throw AgentError("A listed device has no id: " + device.to_string());
      tclient.get_history({*id}, start, std::nullopt);
      // Each answered request is progress: a long catch-up of a large fleet keeps the
      // watchdog fed, and only a request that never ends starves it.
      if (monitor_tick_) monitor_tick_();
    }
  } catch (...) {
    logger.exception(std::current_exception(), "In catchup.");
  }
}

void MovraRadioAgentApp::check_console_interrupt() {
  int pending = console_interrupts.load(std::memory_order_relaxed);
  while (pending > 0) {
    if (console_interrupts.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) {
      throw KeyboardInterrupt();
    }
  }
}

void MovraRadioAgentApp::wait_one_second() {
  check_console_interrupt();
  if (monitor_tick_) monitor_tick_();
  stop_source_.wait_for(1s, [] { return console_interrupts.load(std::memory_order_relaxed) > 0; });
  check_console_interrupt();
}

void MovraRadioAgentApp::on_keyboard_interrupt() {
  const common::UtcTime now = common::clock().now();
  if (now - _last_keyboard_interrupt <= KEYBOARD_INTERRUPT_WINDOW) {
    std::cout << "Keyboard interrupt, in connection_monitor_loop. Stopping the MOVRA Agent." << std::endl;
    stop();
    throw KeyboardInterrupt();
  }
  std::cout << "Another Keyboard Interrupt within 10 seconds will stop the program." << std::endl;
  _last_keyboard_interrupt = now;
}

}  // namespace mra::agent
