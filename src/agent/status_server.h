#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent_health.h"
#include "agent/agent_metrics.h"
#include "agent/status_http.h"
#include "common/agent_settings.h"

namespace mra::agent {

class MovraRadioAgentApp;

// The status endpoint: plain HTTP, GET (and HEAD) only, /metrics (Prometheus text) and /health
// (JSON, 200 when healthy, 503 when not). Neither answer carries a setting's value, so no
// secret can leak through it. One thread serves every connection (StatusHttpServer: bounded,
// each closed after its answer or a few idle seconds), so that no local client can starve it.
class StatusServer {
 public:
  static constexpr const char* METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

  // Binds `address` at once (port 0: a free port) and starts answering. Logs the bound address
  // at info, and a warning when it is not a loopback address. Throws AgentError when the
  // address cannot be bound.
  StatusServer(const common::ListenAddress& address, AgentMetrics& metrics,
               std::function<HealthInputs()> health_inputs);
  // Stops answering and joins the thread.
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }

 private:
  AgentMetrics& metrics_;
  HttpAnswer answer(const HttpRequestHead& request) const;

  const std::function<HealthInputs()> health_inputs_;
  std::unique_ptr<StatusHttpServer> server_;
  std::string host_;
  int port_ = 0;
};

// The health inputs of a running application, at the process clock's now.
HealthInputs health_inputs_of(const MovraRadioAgentApp& app, AgentMetrics& metrics);

}  // namespace mra::agent
