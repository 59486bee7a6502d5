#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/time_text.h"

namespace mra::agent {

// What the health answer is made from, read at the moment of asking.
struct HealthInputs {
  struct Sender {
    std::string name;
    std::size_t queued = 0;
    // Since when the sender has had work in hand without a pause in it; none when idle.
    std::optional<common::UtcTime> busy_since;
    std::optional<common::UtcTime> last_delivery;
    // The thread has ended and the monitor has not started a new one yet.
    bool ended = false;
    // When the thread last moved on (SenderWorker::last_progress); none when it cannot tell.
    std::optional<common::UtcTime> moved_at;
  };
  common::UtcTime now;
  bool dispatch_connected = false;
  std::optional<common::UtcTime> dispatch_down_since;
  std::vector<Sender> senders;
};

// The answer of /health: healthy when no rule finds a problem. Rules, one problem line each:
// the dispatch link down for longer than a monitor cycle; a sender with work waiting for
// DELIVERY_STALL or more and no POST answered below 400 in that time; a sender thread ended.
struct HealthReport {
  bool healthy = true;
  common::Json body;
};

inline constexpr std::chrono::seconds DISPATCH_DOWN_LIMIT{15};
inline constexpr std::chrono::seconds DELIVERY_STALL{60};

HealthReport assess_health(const HealthInputs& inputs);

}  // namespace mra::agent
