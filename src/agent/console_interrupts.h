#pragma once

#include <chrono>
#include <mutex>

#include "common/clock.h"

namespace mra::agent {

// The console's Ctrl+C. The rule is applied where the system hands an interrupt over (the
// stop signal's control thread on Linux, the console's control thread on Windows), so that a
// stop does not wait for a connection attempt to end: the first interrupt warns, and a second
// within WINDOW stops the program the way the stop signal does. A warned interrupt is also
// counted for the monitor loop, which notices the count within a second (or when a connection
// attempt under way returns) and abandons its cycle by throwing KeyboardInterrupt out of it.
class ConsoleInterrupts {
 public:
  static constexpr std::chrono::seconds WINDOW{10};

  // An interrupt that came at `now`. A second one within WINDOW of the last warned one prints
  // the stop line and returns true: the caller stops the program. Otherwise prints the
  // warning, remembers `now`, counts the interrupt for the monitor and returns false. Any
  // thread; one interrupt at a time.
  bool stops_at(common::UtcTime now);
  // When the last warned interrupt came (the epoch before the first).
  common::UtcTime last_interrupt() const;

  // Counts an interrupt for the monitor loop (async-signal-safe: a lock-free atomic).
  static void notify() noexcept;
  // Interrupts counted and not yet taken.
  static int pending() noexcept;
  // Throws KeyboardInterrupt, taking one interrupt off the count, when one is pending.
  static void take_pending();

 private:
  mutable std::mutex mutex_;
  common::UtcTime last_interrupt_{};
};

}  // namespace mra::agent
