#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/sender_timing.h"
#include "agent/sender_worker.h"
#include "common/clock.h"
#include "common/log.h"

namespace mra::agent {

// The service manager's watchdog, fed from the monitor loop: each tick pings, at most once
// a cycle, and only while every sender thread moves on. A sender that has not moved for longer
// than its longest legitimate wait (STUCK_AFTER: a request to its deadline and a pause) is
// stuck, and so is one that has ended; the pings then stop and the service manager restarts the
// agent. A monitor loop that is stuck itself does not tick.
class Watchdog {
 public:
  static constexpr std::chrono::seconds STUCK_AFTER = agent::STUCK_AFTER;
  static constexpr std::chrono::seconds PING_EVERY{15};

  using Senders = std::vector<std::pair<std::string, std::shared_ptr<SenderWorker>>>;

  // `ping_every`: at most PING_EVERY, and less when the service manager waits less.
  explicit Watchdog(std::function<void()> ping, common::Duration ping_every = PING_EVERY);

  // Host thread. `senders` by name; an empty slot (not started yet) counts as moving.
  void tick(const Senders& senders);

  // The senders that do not move at `now`, by name.
  static std::vector<std::string> stuck_senders(const Senders& senders, common::UtcTime now);

 private:
  std::function<void()> ping_;
  const common::Duration ping_every_;
  std::optional<common::UtcTime> last_ping_;
  bool holding_ = false;
  log::Logger& logger_;
};

}  // namespace mra::agent
