#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "agent/service_events.h"

namespace mra::service {

// What service mode needs of the platform's service manager: the start entry in the system
// log, quiet standard streams, and the state reports. One implementation per platform
// (posix/: systemd, windows/: the Service Control Manager); tests use a recording fake.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;

  // Runs the service's work, `body`, the way the service manager wants it run, and returns its
  // exit status. systemd runs it on the calling thread; the Windows dispatcher on a thread of
  // its own while the calling thread answers the manager's controls. The manager learns the
  // final state when the body has returned, so the body ends everything it started first.
  virtual int run(const std::function<int()>& body) { return body(); }

  // The informational "service started" entry of the system log.
  virtual void log_started(const std::string& svc_name) = 0;
  // A failure that ends the service, for the system log (standard error goes nowhere).
  virtual void log_failure(const std::string& svc_name, const std::string& text) = 0;
  // Standard output and standard error to the null device.
  virtual void quiet_standard_streams() = 0;
  virtual void report_ready() = 0;
  virtual void report_stop_pending() = 0;
  // The service's work is over; what follows is only the process's own clean-up.
  virtual void report_stopped() = 0;
  // The service manager's watchdog interval when it expects pings, else nothing.
  virtual std::optional<std::chrono::microseconds> watchdog_interval() { return std::nullopt; }
  virtual void ping_watchdog() {}
  // Where the agent's notable moments (the dispatch link, Movra's answers) go beyond its log
  // files, when this manager's system log takes them as entries of their own; else nothing.
  virtual agent::ServiceEvents* service_events() { return nullptr; }
};

// The platform's service host.
std::unique_ptr<ServiceHost> make_platform_service_host();

// Routes the stop request (SIGTERM; the stop and shutdown controls and a closed console on
// Windows) to `on_stop`, which runs on a control thread, never inside a signal handler; what it
// throws is logged. Call once, before any other thread is started. The thread lives as long as
// the process.
void watch_stop_signal(std::function<void()> on_stop);

// Console interrupts (SIGINT; Ctrl+C and Ctrl+Break on Windows) go to `stops`, never inside a
// signal handler: on the control thread of watch_stop_signal, on Windows on the console's
// control thread. When it returns true the program stops as on the stop request, at once, a
// connection attempt under way included. Call once, after watch_stop_signal; what `stops`
// throws is logged.
void route_console_interrupts(std::function<bool()> stops);

}  // namespace mra::service
