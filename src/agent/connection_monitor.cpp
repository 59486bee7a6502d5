#include "agent/connection_monitor.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/errors.h"
#include "common/clock.h"

namespace mra::agent {

using namespace std::chrono_literals;

ConnectionMonitor::ConnectionMonitor(log::Logger& logger, radio::RadioSystem& radios, common::StopSource& stop,
                                     HeartbeatSource& heartbeats, Steps steps)
    : logger_(logger), radios_(radios), stop_(stop), heartbeats_(heartbeats), steps_(std::move(steps)) {}

void ConnectionMonitor::tick() {
  if (tick_) tick_();
}

void ConnectionMonitor::note_link(bool up) {
  if (metrics_ != nullptr) metrics_->dispatch_link(up, common::clock().now());
  // Every cycle that finds the link down notes it; the events hear of each change once.
  if (events_ == nullptr) return;
  if (!up && !told_down_) {
    told_down_ = true;
    events_->dispatch_link_down();
  } else if (up && told_down_) {
    told_down_ = false;
    events_->dispatch_link_back();
  }
}

void ConnectionMonitor::connect_first() {
  const bool connected = connect_ticking();
  note_link(connected);
  if (connected && steps_.on_connected) steps_.on_connected();
}

void ConnectionMonitor::run() {
  while (!stop_.stop_requested()) {
    try {
      cycle();
    } catch (const KeyboardInterrupt&) {
      // The warning was printed when it came; only the rest of the cycle is given up.
    }
  }
}

void ConnectionMonitor::cycle() {
  ConsoleInterrupts::take_pending();
  tick();
  if (!radios_.is_connected()) {
    note_link(false);
    reconnect_loop();
    // A stop that ended the reconnect loop leaves the server unreached: subscribing, asking for
    // history and a heartbeat saying "connected" would report a link that is not there.
    if (stop_.stop_requested() && !radios_.is_connected()) return;
    note_link(true);
    if (steps_.on_connected) steps_.on_connected();
  }
  heartbeats_.queue(LOOP_INTERVAL_SECONDS, true, "connection_loop_monitor");
  for (int i = 0; i < LOOP_INTERVAL_SECONDS; ++i) {
    if (stop_.stop_requested()) break;
    wait_one_second();
  }
  if (steps_.end_of_cycle) steps_.end_of_cycle();
}

void ConnectionMonitor::reconnect_loop() {
  logger_.info("Entering reconnect loop.");
  int wait = FIRST_RECONNECT_WAIT_SECONDS;
  if (stop_.stop_requested()) {
    logger_.info("Stop requested, so exiting reconnect loop.");
    return;
  }
  logger_.info("Attempting first reconnect.");
  while (!stop_.stop_requested() && !connect_ticking()) {
    logger_.info("Will attempt reconnect in {} seconds.", wait);
    for (int i = 0; i < wait; ++i) {
      wait_one_second();
      if (stop_.stop_requested()) break;
    }
    wait = std::min(wait * 2, MAX_RECONNECT_WAIT_SECONDS);
    heartbeats_.queue(wait, false, "reconnect_loop");
  }
  logger_.info("Exiting reconnect loop.");
}

bool ConnectionMonitor::connect_ticking() {
  // A connect (with its device load) is one step: the watchdog hears of it before and after.
  tick();
  const bool connected = radios_.connect();
  tick();
  return connected;
}

void ConnectionMonitor::wait_one_second() {
  ConsoleInterrupts::take_pending();
  tick();
  stop_.wait_for(1s, [] { return ConsoleInterrupts::pending() > 0; });
  ConsoleInterrupts::take_pending();
}

}  // namespace mra::agent
