// The service host under systemd: sd_notify for the state reports, syslog for the start entry.
#include <fcntl.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <iostream>

#include "service/service_host.h"

namespace mra::service {

namespace {

class SystemdServiceHost final : public ServiceHost {
 public:
  void log_started(const std::string& svc_name) override {
    ::openlog(svc_name.c_str(), LOG_PID, LOG_DAEMON);
    ::syslog(LOG_INFO, "The %s service has started.", svc_name.c_str());
  }

  void log_failure(const std::string& svc_name, const std::string& text) override {
    ::syslog(LOG_ERR, "The %s service could not run: %s", svc_name.c_str(), text.c_str());
  }

  void quiet_standard_streams() override {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) return;
    ::dup2(null_fd, STDOUT_FILENO);
    ::dup2(null_fd, STDERR_FILENO);
    ::close(null_fd);
  }

  // Without NOTIFY_SOCKET (not started by systemd) these do nothing.
  void report_ready() override { ::sd_notify(0, "READY=1\nSTATUS=Running"); }
  void report_stop_pending() override { ::sd_notify(0, "STOPPING=1\nSTATUS=Stopping"); }
  void report_stopped() override { ::sd_notify(0, "STATUS=Stopped"); }

  // WatchdogSec= in the unit: systemd passes WATCHDOG_USEC (and WATCHDOG_PID) to the process.
  std::optional<std::chrono::microseconds> watchdog_interval() override {
    std::uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
    return std::chrono::microseconds(usec);
  }
  void ping_watchdog() override { ::sd_notify(0, "WATCHDOG=1"); }
};

}  // namespace

std::unique_ptr<ServiceHost> make_platform_service_host() { return std::make_unique<SystemdServiceHost>(); }

}  // namespace mra::service
