/*
 * Builds the metrics and the status server that reads them, and connects the metrics to the
 * application and, when there is one, the outbox. With no status address set it does neither.
 */
#include "service/status_reporting.h"

#include "common/clock.h"

namespace mra::service {

StatusReporting start_status_reporting(agent::MovraRadioAgentApp& app, const common::AgentSettings& settings,
                                       const std::shared_ptr<radiodb::RadioOutbox>& outbox) {
  StatusReporting parts;
  if (!settings.status_address) return parts;
  parts.metrics = std::make_unique<agent::AgentMetrics>(common::clock().now());
  agent::AgentMetrics& metrics = *parts.metrics;
  app.use_metrics(metrics);
  // The callback holds its own shared_ptr, so the outbox lives at least as long as the callback.
  if (outbox) metrics.watch_outbox([outbox] { return outbox->size(); });
  parts.server = std::make_unique<agent::StatusServer>(*settings.status_address, metrics,
                                                       [&app, &metrics] { return agent::health_inputs_of(app, metrics); });
  return parts;
}

}  // namespace mra::service
