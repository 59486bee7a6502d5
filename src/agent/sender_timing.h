#pragma once

#include <chrono>

#include "movra/version.h"

namespace mra::agent {

// The senders' waits, and the watchdog's measure of a stuck sender that follows from them.

// The longest pause of the back-off between failed posts. A longer pause that the service asks
// for is waited in steps of this length, each marking progress.
inline constexpr std::chrono::seconds MAX_PAUSE{20};

// The longest a sender may go without moving on: one request that runs to its deadline (a
// trickling answer does), then one pause. Longer, and it is stuck.
inline constexpr std::chrono::seconds STUCK_AFTER =
    std::chrono::duration_cast<std::chrono::seconds>(movra::DEFAULT_TIMEOUT.total) + MAX_PAUSE;

}  // namespace mra::agent
