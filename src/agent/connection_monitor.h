#pragma once

#include <functional>

#include "agent/agent_metrics.h"
#include "agent/console_interrupts.h"
#include "agent/heartbeat_source.h"
#include "agent/service_events.h"
#include "common/log.h"
#include "common/stop_source.h"
#include "radio/radio_system.h"

namespace mra::agent {

// The host thread's loop over the dispatch link: every cycle looks at the link, reconnects
// with back-off (2, 4, 8, 16, then 30 s) when it is down, queues a heartbeat and waits 15 s,
// one second at a time so that a stop or a console interrupt ends the wait at once. What a
// cycle does around the link (subscribing and the catch-up after a connection, the senders'
// check at its end) is given as steps.
class ConnectionMonitor {
 public:
  static constexpr int LOOP_INTERVAL_SECONDS = 15;
  static constexpr int FIRST_RECONNECT_WAIT_SECONDS = 2;
  static constexpr int MAX_RECONNECT_WAIT_SECONDS = 30;

  struct Steps {
    // After each connection that worked: subscribe, then catch up.
    std::function<void()> on_connected;
    // At the end of every cycle: restart an ended sender thread.
    std::function<void()> end_of_cycle;
  };

  ConnectionMonitor(log::Logger& logger, radio::RadioSystem& radios, common::StopSource& stop,
                    HeartbeatSource& heartbeats, Steps steps);
  ConnectionMonitor(const ConnectionMonitor&) = delete;
  ConnectionMonitor& operator=(const ConnectionMonitor&) = delete;

  // Hooks set before the first cycle: the status endpoint's figures of the link, and the tick
  // (the systemd watchdog) called at least once a second while the loops run.
  void use_metrics(AgentMetrics* metrics) { metrics_ = metrics; }
  // The link going down and coming back, once each time, for the system's log.
  void use_events(ServiceEvents* events) { events_ = events; }
  void set_tick(std::function<void()> tick) { tick_ = std::move(tick); }
  // Calls the tick, if any.
  void tick();

  // The first connection attempt, before the loop: reports the link and, when it is up, runs
  // on_connected.
  void connect_first();
  // Cycles until a stop is requested. A console interrupt counted for the loop abandons its
  // cycle and the next one begins (the interrupt's rule, and the stop by a second one, are
  // applied where it arrives: ConsoleInterrupts). Any other failure of a cycle goes through.
  void run();
  // Attempts until connected or stopped, waiting longer after each failure.
  void reconnect_loop();
  // One connection attempt, the tick called before and after it.
  bool connect_ticking();

 private:
  void cycle();
  // One second of a loop's wait, cut short by a stop or a console interrupt.
  void wait_one_second();
  void note_link(bool up);

  log::Logger& logger_;
  radio::RadioSystem& radios_;
  common::StopSource& stop_;
  HeartbeatSource& heartbeats_;
  const Steps steps_;
  AgentMetrics* metrics_ = nullptr;
  ServiceEvents* events_ = nullptr;
  // Whether the events last told of a link that is down.
  bool told_down_ = false;
  std::function<void()> tick_;
};

}  // namespace mra::agent
