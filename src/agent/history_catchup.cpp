#include "agent/history_catchup.h"

#include <chrono>
#include <exception>
#include <optional>

#include "agent/errors.h"
#include "common/clock.h"
#include "common/time_text.h"

namespace mra::agent {

HistoryCatchup::HistoryCatchup(log::Logger& logger, radio::RadioSystem& radios, bool enabled,
                               std::int64_t history_hours)
    : logger_(logger), radios_(radios), enabled_(enabled), history_hours_(history_hours) {}

void HistoryCatchup::run(const std::function<void()>& progress) {
  if (!enabled_) return;
  try {
    const auto devices = radios_.copy_devices();
    if (!devices) throw AgentError("The radio-system client holds no device list");
    for (const auto& device : *devices) {
      const common::UtcTime start = common::clock().now() - std::chrono::hours(history_hours_);
      const auto radio_id = device.get<std::int64_t>("radio_id");
      if (!radio_id) throw AgentError("A listed device has no radio_id: " + device.to_string());
      logger_.debug("Query history for radio {} from {}", *radio_id, common::time_text(start));
      const auto id = device.get<std::int64_t>("id");
      if (!id) throw AgentError("A listed device has no id: " + device.to_string());
      radios_.get_history({*id}, start, std::nullopt);
      if (progress) progress();
    }
  } catch (...) {
    logger_.exception(std::current_exception(), "In catchup.");
  }
}

}  // namespace mra::agent
