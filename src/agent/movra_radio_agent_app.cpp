/*
 * Wires the agent application together and drives its start, stop and teardown. Default factories
 * stand in for whatever the caller left empty, and the constructor passes the two queues and one
 * stop source to the supervisor, heartbeats, catch-up and monitor. start() brings the senders up,
 * makes the first connection and then stays in the monitor loop. A stop request runs on_stop()
 * through a stop callback, while the destructor first removes that callback and so ends the
 * senders without disconnecting.
 */
#include "agent/movra_radio_agent_app.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "movra/curl_transport.h"
#include "movra/version.h"

namespace mra::agent {

namespace {

// Runs inside the member initializers, so a null pointer throws before a reference is bound to it;
// `what` completes the message.
template <typename T>
T& given(T* collaborator, const char* what) {
  if (collaborator == nullptr) throw std::invalid_argument(std::string("MovraRadioAgentApp needs ") + what);
  return *collaborator;
}

// The program's stop ends the clients' requests in flight, so that a stop never waits out a
// request's deadline.
MovraRadioAgentApp::ClientFactory default_client_factory(bool keep_alive, const common::StopSource* stop) {
  return [keep_alive, stop](const common::MovraServiceSettings& config) {
    // Each call builds a new transport, so lanes with clients from the same factory do not share
    // one; the stop source is held by plain pointer and has to outlive them.
    auto transport = std::make_shared<movra::CurlTransport>(movra::DEFAULT_TIMEOUT, keep_alive, stop);
    return std::make_unique<movra::MovraClient>(config, movra::MovraClientArgs{}, std::move(transport));
  };
}

SenderSupervisor::Factory default_sender_factory(MovraRadioAgentApp::ClientFactory make_client,
                                                 radiodb::MovraRadioDB& radiodb, common::StopSource* stop,
                                                 int connections) {
  // The store is captured by reference and the stop source by pointer: both must outlive this
  // factory and the senders it makes.
  return [make_client = std::move(make_client), &radiodb, stop, connections](
             std::shared_ptr<SenderQueue> queue, const common::MovraServiceSettings& config,
             SenderKind kind) -> std::unique_ptr<SenderWorker> {
    auto thread = std::make_unique<MovraSenderThread>(std::move(queue), make_client(config), config,
                                                      std::string(sender_name(kind)), radiodb, stop);
    // The history is a backlog posted in the background: only live events need the lanes.
    if (kind == SenderKind::live && connections > 1) {
      std::vector<std::unique_ptr<movra::MovraClient>> more;
      // Counts from 1 because the thread already has its first client: four connections add three
      // clients here.
      for (int i = 1; i < connections; ++i) more.push_back(make_client(config));
      thread->use_clients(std::move(more));
    }
    return std::make_unique<MovraSenderWorker>(std::move(thread));
  };
}

// Null when a source was given, which stop_source_ then refers to; otherwise own_stop_ must be
// declared before stop_source_, which binds to it.
std::unique_ptr<common::StopSource> own_stop_unless(common::StopSource* given_stop) {
  return given_stop != nullptr ? nullptr : std::make_unique<common::StopSource>();
}

}  // namespace

// Members are initialized in the order the class declares them. The settings' copies therefore
// read `config`, as `c.settings` has been moved from, and the queues and the stop source exist
// before the members that are handed them.
MovraRadioAgentApp::MovraRadioAgentApp(Collaborators c)
    : logger(log::get("movraradioagent")),
      tclient(given(c.tclient, "a radio-system client")),
      radiodb(given(c.radiodb, "a status store")),
      config(std::move(c.settings)),
      heartbeat_enabled(config.heartbeat_enabled),
      manual_location_is_green(config.manual_location_is_green),
      catchup_enabled(config.catchup_enabled),
      history_hours(config.history_hours),
      event_queue(std::make_shared<SenderQueue>(EVENT_QUEUE_CAPACITY)),
      history_event_queue(std::make_shared<SenderQueue>()),
      own_stop_(own_stop_unless(c.stop)),
      stop_source_(c.stop != nullptr ? *c.stop : *own_stop_),
      senders_(logger,
               c.make_sender ? std::move(c.make_sender)
                             : default_sender_factory(c.make_client ? std::move(c.make_client)
                                                                    : default_client_factory(c.keep_alive, &stop_source_),
                                                      radiodb, &stop_source_, c.connections),
               config, stop_source_, event_queue, history_event_queue),
      heartbeats_(*event_queue, event_queue_full_, heartbeat_enabled),
      catchup_(logger, tclient, catchup_enabled, history_hours),
      monitor_(logger, tclient, stop_source_, heartbeats_,
               ConnectionMonitor::Steps{[this] {
                                          // The handlers go on before the history is asked for,
                                          // since its fixes arrive through them.
                                          register_trbonet_handlers();
                                          catchup();
                                        },
                                        [this] { senders_.ensure_running(); }}) {
  // Last: a stop that came before runs it at once, on a whole application.
  on_stop_.emplace(stop_source_, [this] { on_stop(); });
}

MovraRadioAgentApp::~MovraRadioAgentApp() {
  // Waits for a stop running on another thread; none starts afterwards.
  on_stop_.reset();
  // An exception leaving a destructor would terminate the program, so a failed detach is logged
  // and the senders are still told to stop.
  try {
    unregister_trbonet_handlers();
  } catch (...) {
    logger.exception(std::current_exception(), "Failed to unregister handlers.");
  }
  // on_stop_ is gone by now, so this request does not run on_stop() on an object being destroyed.
  stop_source_.request_stop();
  senders_.tell_stop();
  // The supervisor's end lets the senders' own destructors join them.
}

// The senders come first, so that the queues have takers before a connection brings events.
void MovraRadioAgentApp::start() {
  logger.info("Starting MovraRadioAgentApp (version {})", movra::version_string);
  senders_.ensure_running();
  monitor_.connect_first();
  monitor_.run();
}

void MovraRadioAgentApp::on_stop() {
  logger.info("Stopping MovraRadioAgentApp");
  // A failed disconnect must not leave the sender threads running: they are told to stop
  // whatever happened, and the failure goes on afterwards.
  std::exception_ptr failure;
  try {
    tclient.disconnect();
  } catch (...) {
    failure = std::current_exception();
  }
  senders_.tell_stop();
  if (failure) std::rethrow_exception(failure);
}

void MovraRadioAgentApp::use_metrics(AgentMetrics& metrics) {
  // Kept by address, here and in the supervisor and monitor, so `metrics` has to outlive their use
  // of it.
  metrics_ = &metrics;
  metrics.watch_queue("live", event_queue);
  metrics.watch_queue("history", history_event_queue);
  senders_.use_metrics(&metrics);
  monitor_.use_metrics(&metrics);
}

void MovraRadioAgentApp::use_service_events(ServiceEvents& events) {
  reachability_ = std::make_unique<MovraReachability>(events);
  senders_.use_reachability(reachability_.get());
  monitor_.use_events(&events);
}

void MovraRadioAgentApp::catchup() {
  catchup_.run([this] { monitor_.tick(); });
}

std::vector<std::pair<std::string, std::shared_ptr<SenderWorker>>> MovraRadioAgentApp::named_senders() const {
  std::vector<std::pair<std::string, std::shared_ptr<SenderWorker>>> named;
  for (const SenderKind kind : SENDER_KINDS) named.emplace_back(sender_name(kind), senders_.sender(kind));
  return named;
}

}  // namespace mra::agent
