#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>

#include "service/service_host.h"
#include "service/windows/agent_event_entries.h"
#include "service/windows/event_log.h"

namespace mra::service::windows {

// How long the Service Control Manager is told to wait for the next report while the service
// starts (settings, logging, modules, the store) and while it stops (the monitor's cycle, a
// connect under way, the senders' join).
inline constexpr DWORD START_WAIT_HINT_MS = 30'000;
inline constexpr DWORD STOP_WAIT_HINT_MS = 30'000;

// The service host under the Windows Service Control Manager: the dispatcher, the control
// handler, the state reports and the event log.
class ScmServiceHost final : public ServiceHost {
 public:
  // Where the state reports go; by default SetServiceStatus once the handler is registered.
  using StatusSink = std::function<void(const SERVICE_STATUS&)>;

  explicit ScmServiceHost(std::unique_ptr<EventLog> event_log, StatusSink sink = {});

  // Connects to the manager and runs `body` as the service's main function. Throws ServiceError
  // when the process was not started by the manager.
  int run(const std::function<int()>& body) override;

  void log_started(const std::string& svc_name) override;
  void log_failure(const std::string& svc_name, const std::string& text) override;
  void quiet_standard_streams() override;
  void report_ready() override;
  void report_stop_pending() override;
  void report_stopped() override;
  agent::ServiceEvents* service_events() override { return &agent_events_; }

  // The service's main function around `body`: START_PENDING, then the body's reports, then
  // STOPPED with its exit status (a service-specific code when it is not 0).
  int serve(const std::function<int()>& body);
  // The control handler's answer to a control code.
  DWORD control(DWORD code);
  // Called on the service's main thread, before serve(), under the manager.
  bool register_handler(const wchar_t* name);

 private:
  void report(DWORD state, DWORD wait_hint_ms, DWORD exit_status = 0);

  const std::unique_ptr<EventLog> event_log_;
  AgentEventEntries agent_events_{*event_log_};
  const StatusSink sink_;
  std::mutex mutex_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;  // guarded by mutex_
  SERVICE_STATUS status_{};                 // guarded by mutex_
};

}  // namespace mra::service::windows
