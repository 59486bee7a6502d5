#pragma once

#include <cstdint>
#include <functional>

#include "common/log.h"
#include "radio/radio_system.h"

namespace mra::agent {

// The catch-up after each connection: asks the radio system for every listed radio's fixes of
// the last `history_hours`, one request per radio; the fixes come back through the sink's
// history entry point. A failure ends the walk with a log line, never the caller's cycle.
// Host thread only.
class HistoryCatchup {
 public:
  HistoryCatchup(log::Logger& logger, radio::RadioSystem& radios, bool enabled, std::int64_t history_hours);

  // Does nothing when switched off. `progress` is called after each answered request, so that
  // a long catch-up of a large fleet keeps the watchdog fed.
  void run(const std::function<void()>& progress);

 private:
  log::Logger& logger_;
  radio::RadioSystem& radios_;
  const bool enabled_;
  const std::int64_t history_hours_;
};

}  // namespace mra::agent
