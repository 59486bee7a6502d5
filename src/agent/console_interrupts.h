#pragma once

#include <chrono>

#include "common/clock.h"

namespace mra::agent {

// The console's Ctrl+C, as the monitor loops see it: a signal handler only counts it, the loop
// that notices the count throws KeyboardInterrupt out of its cycle, and the cycle's owner asks
// this rule what the interrupt means: the first one warns, a second within WINDOW stops.
class ConsoleInterrupts {
 public:
  static constexpr std::chrono::seconds WINDOW{10};

  // Async-signal-safe: only counts the interrupt in a lock-free atomic.
  static void notify() noexcept;
  // Interrupts counted and not yet taken.
  static int pending() noexcept;
  // Throws KeyboardInterrupt, taking one interrupt off the count, when one is pending.
  static void take_pending();

  // An interrupt that ended a cycle at `now`. A second one within WINDOW of the last prints the
  // stop line and returns true: the caller stops the program. Otherwise prints the warning,
  // remembers `now` and returns false. Host thread only.
  bool stops_at(common::UtcTime now);
  // When the last warned interrupt came (the epoch before the first).
  common::UtcTime last_interrupt() const { return last_interrupt_; }

 private:
  common::UtcTime last_interrupt_{};
};

}  // namespace mra::agent
