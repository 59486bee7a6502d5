#include "agent/history_catchup.h"

#include <algorithm>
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
      // A century is more history than any dispatch server keeps, and far enough from the ends
      // of the time range that no number of hours in the settings can overflow it.
      constexpr std::int64_t CENTURY_OF_HOURS = 24LL * 366 * 100;
      const common::UtcTime start =
          common::clock().now() - std::chrono::hours(std::clamp(history_hours_, -CENTURY_OF_HOURS, CENTURY_OF_HOURS));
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
