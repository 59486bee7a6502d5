#include "agent/status_server.h"

#include <httplib.h>

#include <chrono>

#include "agent/errors.h"
#include "agent/movra_radio_agent_app.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace mra::agent {

namespace {

constexpr const char* JSON_CONTENT_TYPE = "application/json";

std::string shown_address(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

StatusServer::StatusServer(const common::ListenAddress& address, AgentMetrics& metrics,
                           std::function<HealthInputs()> health_inputs)
    : metrics_(metrics),
      health_inputs_(std::move(health_inputs)),
      server_(std::make_unique<httplib::Server>()),
      host_(address.host) {
  auto& server = *server_;
  // One scraper at a time is plenty; a slow or silent client is dropped after a few seconds.
  server.new_task_queue = [] { return new httplib::ThreadPool(1); };
  server.set_read_timeout(std::chrono::seconds(5));
  server.set_write_timeout(std::chrono::seconds(5));
  server.set_keep_alive_max_count(10);
  server.set_payload_max_length(4096);
  // The library's default shares the port (SO_REUSEPORT): a second agent on the same address
  // would then take half the scrapes unnoticed. Only a restart's lingering connections may
  // be bound over.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(metrics_.text(), METRICS_CONTENT_TYPE);
  });
  server.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
    const HealthReport report = assess_health(health_inputs_());
    res.status = report.healthy ? 200 : 503;
    res.set_content(report.body.dump() + "\n", JSON_CONTENT_TYPE);
  });
  const auto not_allowed = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
  };
  for (const char* path : {"/metrics", "/health"}) {
    server.Post(path, not_allowed);
    server.Put(path, not_allowed);
    server.Patch(path, not_allowed);
    server.Delete(path, not_allowed);
    server.Options(path, not_allowed);
  }

  if (address.port == 0) {
    port_ = server.bind_to_any_port(address.host);
  } else {
    port_ = server.bind_to_port(address.host, address.port) ? address.port : -1;
  }
  if (port_ <= 0) {
    throw AgentError("The status endpoint cannot listen on " + shown_address(address.host, address.port));
  }
  thread_ = std::thread([this] {
    common::set_current_thread_name("status_endpoint");
    server_->listen_after_bind();
  });
  // stop() only reaches a server that runs: wait (in real time, briefly) until it does.
  for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  log::Logger& logger = log::get("movraradioagent");
  logger.info("Status endpoint listening on {}", shown_address(host_, port_));
  if (!common::is_loopback_host(host_)) {
    logger.warning("The status endpoint on {} is not on a loopback address: anyone who reaches it can read it.",
                   shown_address(host_, port_));
  }
}

StatusServer::~StatusServer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

HealthInputs health_inputs_of(const MovraRadioAgentApp& app, AgentMetrics& metrics) {
  HealthInputs in;
  in.now = common::clock().now();
  in.dispatch_connected = metrics.dispatch_connected();
  in.dispatch_down_since = metrics.dispatch_down_since();
  const std::pair<const char*, std::shared_ptr<SenderWorker>> senders[] = {
      {"movra_sender", app.movra_sender()}, {"movra_history_sender", app.movra_history_sender()}};
  const std::shared_ptr<SenderQueue> queues[] = {app.event_queue, app.history_event_queue};
  for (int i = 0; i < 2; ++i) {
    const auto& [name, worker] = senders[i];
    const SenderMetrics& figures = metrics.sender(name);
    HealthInputs::Sender s;
    s.name = name;
    s.queued = queues[i]->size();
    s.busy_since = figures.busy_since();
    s.last_delivery = figures.last_delivery();
    s.ended = worker && !worker->is_alive();
    in.senders.push_back(std::move(s));
  }
  return in;
}

}  // namespace mra::agent
