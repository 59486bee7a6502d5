#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/agent_metrics.h"
#include "agent/movra_radio_agent_app.h"
#include "agent/status_server.h"
#include "common/agent_settings.h"
#include "radiodb/radio_outbox.h"

namespace mra::service {

// The status endpoint's parts; the server, which reads the figures, goes first.
struct StatusReporting {
  std::unique_ptr<agent::AgentMetrics> metrics;
  std::unique_ptr<agent::StatusServer> server;
};

// Turns on, around the made application and before its start(), what the "[agent]" section
// asks for: the status endpoint (status_address). Nothing (both null) when the section leaves
// it off. Throws agent::AgentError when the address cannot be bound. The outbox in use, if
// any, is watched by the metrics. The caller keeps the parts while the application runs.
StatusReporting start_status_reporting(agent::MovraRadioAgentApp& app, const common::AgentSettings& settings,
                                       const std::shared_ptr<radiodb::RadioOutbox>& outbox = nullptr);

}  // namespace mra::service
