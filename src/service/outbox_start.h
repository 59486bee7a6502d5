#pragma once

#include <memory>

#include "agent/movra_radio_agent_app.h"
#include "common/agent_settings.h"
#include "radiodb/radio_outbox.h"

namespace mra::service {

// With "outbox" on in "[agent]": opens "radio-outbox" in the working directory (the program
// directory by then) and hands it to the application, which puts back on its queues what the
// file held. Called once the application (and so the status store) exists and before its
// start() connects to the dispatch server, once per process. A file that cannot be used
// never stops the start: the agent then runs without the outbox, with an error line. Returns
// the outbox in use (its size() is the number of events kept), or null when there is none.
std::shared_ptr<radiodb::RadioOutbox> start_outbox(agent::MovraRadioAgentApp& app,
                                                   const common::AgentSettings& settings);

}  // namespace mra::service
