#include "service/status_reporting.h"

#include <sys/stat.h>

#include "common/clock.h"

namespace mra::service {

StatusReporting start_status_reporting(agent::MovraRadioAgentApp& app, const common::AgentSettings& settings,
                                       const std::shared_ptr<radiodb::RadioOutbox>& outbox) {
  StatusReporting parts;
  if (!settings.status_address) return parts;
  parts.metrics = std::make_unique<agent::AgentMetrics>(common::clock().now());
  agent::AgentMetrics& metrics = *parts.metrics;
  app.use_metrics(metrics);
  if (outbox) metrics.watch_outbox([outbox] { return outbox->size(); });
  parts.server = std::make_unique<agent::StatusServer>(*settings.status_address, metrics,
                                                       [&app, &metrics] { return agent::health_inputs_of(app, metrics); });
  return parts;
}

std::optional<std::string> settings_permission_problem(const std::string& file_name) {
  struct stat st {};
  if (::stat(file_name.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0) return std::nullopt;
  return file_name + " is readable by other users; it holds the dispatch password and the Movra token (chmod 600 " +
         file_name + ")";
}

}  // namespace mra::service
