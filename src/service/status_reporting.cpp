#include "service/status_reporting.h"

#include <sys/stat.h>

#include "agent/agent_metrics.h"
#include "agent/status_server.h"
#include "common/agent_settings.h"
#include "common/clock.h"

namespace mra::service {

void start_status_reporting(agent::MovraRadioAgentApp& app, const common::SettingsMap& settings,
                            std::shared_ptr<radiodb::RadioOutbox> outbox) {
  const common::AgentSettings agent_settings = common::read_agent_settings(settings);
  if (agent_settings.status_listen.empty()) return;
  const auto address = common::parse_listen_address(agent_settings.status_listen);
  if (!address) throw common::SettingsError("[agent] status_listen '" + agent_settings.status_listen + "' is not HOST:PORT");

  // Never destroyed: the process ends without running destructors, the endpoint with it.
  static agent::AgentMetrics* const metrics = new agent::AgentMetrics(common::clock().now());
  app.use_metrics(*metrics);
  if (outbox) metrics->watch_outbox([outbox] { return outbox->size(); });
  static agent::StatusServer* const server =
      new agent::StatusServer(*address, *metrics, [&app] { return agent::health_inputs_of(app, *metrics); });
  (void)server;
}

std::optional<std::string> settings_permission_problem(const std::string& file_name) {
  struct stat st {};
  if (::stat(file_name.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0) return std::nullopt;
  return file_name + " is readable by other users; it holds the dispatch password and the Movra token (chmod 600 " +
         file_name + ")";
}

}  // namespace mra::service
