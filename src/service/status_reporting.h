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

// The settings file holds the dispatch password and the Movra token: a file that the group or
// others may read or write is reported with this text. Nothing when the file is private or
// cannot be looked at.
std::optional<std::string> settings_permission_problem(const std::string& file_name);

}  // namespace mra::service
