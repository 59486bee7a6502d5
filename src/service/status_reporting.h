#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/movra_radio_agent_app.h"
#include "common/settings.h"
#include "radiodb/radio_outbox.h"

namespace mra::service {

// Turns on, around the made application and before its start(), what the "[agent]" section
// asks for: the status endpoint (status_listen). Its metrics and server live as long as the
// process. Nothing happens when the section leaves it off. Throws common::SettingsError for
// an invalid value and agent::AgentError when the address cannot be bound. The outbox in use,
// if any, is watched by the metrics.
void start_status_reporting(agent::MovraRadioAgentApp& app, const common::SettingsMap& settings,
                            std::shared_ptr<radiodb::RadioOutbox> outbox = nullptr);

// The settings file holds the dispatch password and the Movra token: a file that the group or
// others may read or write is reported with this text. Nothing when the file is private or
// cannot be looked at.
std::optional<std::string> settings_permission_problem(const std::string& file_name);

}  // namespace mra::service
