/*
 * Applies the two-interrupt rule and carries warned interrupts over to the monitor loop.
 * stops_at() adds to the count through notify(), and take_pending() turns one count into an
 * exception on the loop's side. The count is shared by the whole process, while the time of the
 * last warning belongs to one object and its mutex.
 */
#include "agent/console_interrupts.h"

#include <atomic>
#include <iostream>

#include "agent/errors.h"

namespace mra::agent {

namespace {

std::atomic<int> console_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void ConsoleInterrupts::notify() noexcept { console_interrupts.fetch_add(1, std::memory_order_relaxed); }

int ConsoleInterrupts::pending() noexcept { return console_interrupts.load(std::memory_order_relaxed); }

void ConsoleInterrupts::take_pending() {
  int pending = console_interrupts.load(std::memory_order_relaxed);
  while (pending > 0) {
    // A failed exchange reloads `pending`, so the loop retries, or ends if another caller took the
    // last one; the count cannot drop below zero.
    if (console_interrupts.compare_exchange_weak(pending, pending - 1, std::memory_order_relaxed)) {
      throw KeyboardInterrupt();
    }
  }
}

bool ConsoleInterrupts::stops_at(common::UtcTime now) {
  // Windows hands each console event to a thread of its own: two quick ones may overlap.
  std::lock_guard lock(mutex_);
  // The bound is inclusive: after a warning at 12:00:00, an interrupt at 12:00:10 stops, one at
  // 12:00:11 warns again.
  if (now - last_interrupt_ <= WINDOW) {
    std::cout << "Keyboard interrupt, in connection_monitor_loop. Stopping the MOVRA Agent." << std::endl;
    return true;
  }
  std::cout << "Another Keyboard Interrupt within 10 seconds will stop the program." << std::endl;
  last_interrupt_ = now;
  notify();
  return false;
}

common::UtcTime ConsoleInterrupts::last_interrupt() const {
  std::lock_guard lock(mutex_);
  return last_interrupt_;
}

}  // namespace mra::agent
