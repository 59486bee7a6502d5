#include "service/windows/scm_host.h"

#include <cstdio>
#include <iostream>

#include "common/windows/event_messages.h"
#include "common/windows/wide_text.h"
#include "service/errors.h"
#include "service/windows/service_name.h"
#include "service/windows/stop_request.h"

namespace mra::service::windows {

namespace {

// The one host the dispatcher's callbacks reach, and the body it runs; set by run() before the
// dispatcher starts.
ScmServiceHost* running_host = nullptr;
const std::function<int()>* running_body = nullptr;
int body_status = 1;

DWORD WINAPI on_control(DWORD code, DWORD /*event_type*/, LPVOID /*event_data*/, LPVOID context) {
  return static_cast<ScmServiceHost*>(context)->control(code);
}

void WINAPI service_main(DWORD /*argc*/, LPWSTR* /*argv*/) {
  // Without a handler the manager cannot be told anything; it sees the service end.
  if (!running_host->register_handler(SERVICE_NAME)) return;
  body_status = running_host->serve(*running_body);
}

}  // namespace

ScmServiceHost::ScmServiceHost(std::unique_ptr<EventLog> event_log, StatusSink sink)
    : event_log_(std::move(event_log)), sink_(std::move(sink)) {
  status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status_.dwCurrentState = SERVICE_START_PENDING;
}

int ScmServiceHost::run(const std::function<int()>& body) {
  running_host = this;
  running_body = &body;
  std::wstring name = SERVICE_NAME;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  if (::StartServiceCtrlDispatcherW(table) == 0) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      throw ServiceError(
          "not started by the Service Control Manager; run 'movra-radio-agent console' to run in this console, "
          "or 'movra-radio-agent install' and 'movra-radio-agent start' to run it as the service");
    }
    throw ServiceError("Cannot reach the Service Control Manager: " + common::windows::error_text(err));
  }
  return body_status;
}

bool ScmServiceHost::register_handler(const wchar_t* name) {
  const SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(name, on_control, this);
  std::lock_guard lock(mutex_);
  handle_ = handle;
  return handle != nullptr;
}

int ScmServiceHost::serve(const std::function<int()>& body) {
  report(SERVICE_START_PENDING, START_WAIT_HINT_MS);
  int status = 1;
  try {
    status = body();
  } catch (...) {
    // The body reports its own failures; this only keeps the manager from waiting in vain.
  }
  report(SERVICE_STOPPED, 0, static_cast<DWORD>(status));
  return status;
}

DWORD ScmServiceHost::control(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      deliver_stop_request();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ScmServiceHost::log_started(const std::string& svc_name) {
  event_log_->write({EVENTLOG_INFORMATION_TYPE, MRA_CATEGORY_SERVICE, MRA_MSG_SERVICE_STARTED, {svc_name}});
}

void ScmServiceHost::log_failure(const std::string& svc_name, const std::string& text) {
  event_log_->write({EVENTLOG_ERROR_TYPE, MRA_CATEGORY_SERVICE, MRA_MSG_SERVICE_FAILED, {svc_name, text}});
}

void ScmServiceHost::quiet_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  (void)std::freopen("NUL", "w", stdout);
  (void)std::freopen("NUL", "w", stderr);
}

void ScmServiceHost::report_ready() { report(SERVICE_RUNNING, 0); }

void ScmServiceHost::report_stop_pending() { report(SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS); }

// The work is over; the clean-up that follows still counts as stopping. The entry is written
// now: once the manager hears STOPPED, the process may be gone before it writes anything.
void ScmServiceHost::report_stopped() {
  event_log_->write({EVENTLOG_INFORMATION_TYPE, MRA_CATEGORY_SERVICE, MRA_MSG_SERVICE_STOPPED,
                     {common::windows::narrow(SERVICE_NAME)}});
  report(SERVICE_STOP_PENDING, STOP_WAIT_HINT_MS);
}

void ScmServiceHost::report(DWORD state, DWORD wait_hint_ms, DWORD exit_status) {
  std::lock_guard lock(mutex_);
  // Once stopping, a late report of another state must not make the service look running.
  if (status_.dwCurrentState == SERVICE_STOPPED) return;
  if (status_.dwCurrentState == SERVICE_STOP_PENDING && state != SERVICE_STOP_PENDING && state != SERVICE_STOPPED) {
    return;
  }
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  // The manager reads a rising check point as progress within the wait hint.
  status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
  status_.dwCurrentState = state;
  status_.dwWaitHint = wait_hint_ms;
  // A stop is taken from the start on: the service handles one that comes before it runs.
  status_.dwControlsAccepted = state == SERVICE_STOPPED || state == SERVICE_STOP_PENDING
                                   ? 0
                                   : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  status_.dwWin32ExitCode = exit_status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status_.dwServiceSpecificExitCode = exit_status;
  if (sink_) {
    sink_(status_);
  } else if (handle_ != nullptr) {
    ::SetServiceStatus(handle_, &status_);
  }
}

}  // namespace mra::service::windows

namespace mra::service {

std::unique_ptr<ServiceHost> make_platform_service_host() {
  return std::make_unique<windows::ScmServiceHost>(windows::open_event_log("movraradioagent"));
}

}  // namespace mra::service
