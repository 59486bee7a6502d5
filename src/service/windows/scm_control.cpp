// Installation and control of the agent as a Windows service, through the Service Control
// Manager's API.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <ostream>

#include "common/clock.h"
#include "common/windows/wide_text.h"
#include "service/entry.h"
#include "service/errors.h"
#include "service/service_control.h"
#include "service/windows/access_rules.h"
#include "service/windows/event_source.h"

namespace mra::service {

namespace fs = std::filesystem;

const char* const USAGE =
    "usage: movra-radio-agent [COMMAND]\n"
    "  (no command)  run as the Windows service (started by the Service Control Manager)\n"
    "  console       run in this console; Ctrl+C twice within 10 s stops it\n"
    "  check         check settings.ini, its logging sections and the SDK modules; connects nowhere\n"
    "  install       register the service for this program directory (administrator)\n"
    "  remove        stop and delete the service (administrator)\n"
    "  start | stop | restart   control the installed service (administrator)\n"
    "  status        show the service's state\n"
    "  version       print the version (also --version)\n";

namespace {

constexpr wchar_t SERVICE_NAME[] = L"movraradioagent";
constexpr wchar_t DISPLAY_NAME[] = L"Movra Radio Agent";
constexpr wchar_t DESCRIPTION[] = L"Forwards radio positions and states from the dispatch server to Movra.";
constexpr wchar_t ACCOUNT[] = L"NT AUTHORITY\\LocalService";
// How long start and stop wait for the service to get there.
constexpr std::chrono::seconds STATE_WAIT{40};
constexpr std::chrono::milliseconds STATE_POLL{250};
constexpr DWORD RESTART_DELAY_MS = 10'000;
constexpr DWORD FAILURE_RESET_S = 24 * 3600;

// A handle of the Service Control Manager's, closed at the end of its scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

std::string last_error() { return common::windows::error_text(::GetLastError()); }

// The message for a refused request, with the hint an operator needs.
int refused(const std::string& verb, const std::string& what, std::ostream& err) {
  const DWORD code = ::GetLastError();
  err << "movra-radio-agent: " << what << ": " << common::windows::error_text(code) << "\n";
  if (code == ERROR_ACCESS_DENIED) {
    err << "movra-radio-agent: '" << verb << "' needs administrator rights (run it from an elevated prompt)\n";
  } else if (code == ERROR_SERVICE_DOES_NOT_EXIST) {
    err << "movra-radio-agent: the service is not installed; run 'movra-radio-agent install' first\n";
  }
  return 1;
}

const char* state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "stopped";
    case SERVICE_START_PENDING: return "starting";
    case SERVICE_STOP_PENDING: return "stopping";
    case SERVICE_RUNNING: return "running";
    case SERVICE_CONTINUE_PENDING: return "continuing";
    case SERVICE_PAUSE_PENDING: return "pausing";
    case SERVICE_PAUSED: return "paused";
    default: return "unknown";
  }
}

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return ::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                &needed) != 0;
}

// Waits while the service is `passing` (starting, stopping), at most STATE_WAIT; its state then.
DWORD wait_while(SC_HANDLE service, DWORD passing) {
  SERVICE_STATUS_PROCESS status{};
  const auto deadline = common::clock().steady_now() + STATE_WAIT;
  while (query(service, status) && status.dwCurrentState == passing && common::clock().steady_now() < deadline) {
    common::clock().sleep_for(STATE_POLL);
  }
  return query(service, status) ? status.dwCurrentState : 0;
}

int install(const fs::path& program_dir, SC_HANDLE manager, std::ostream& out, std::ostream& err) {
  const fs::path exe = program_dir / "movra-radio-agent.exe";
  // Quoted: a path with blanks must not be read as a shorter program and arguments.
  const std::wstring command = L"\"" + exe.wstring() + L"\"";
  const ScHandle service(::CreateServiceW(manager, SERVICE_NAME, DISPLAY_NAME, SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                          command.c_str(), nullptr, nullptr, nullptr, ACCOUNT, L""));
  if (!service) {
    if (::GetLastError() == ERROR_SERVICE_EXISTS) {
      err << "movra-radio-agent: the service is already installed; 'movra-radio-agent remove' first\n";
      return 1;
    }
    return refused("install", "cannot create the service", err);
  }
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(DESCRIPTION)};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
  // Restarted 10 s after a failure, also after a failed start that ended with an error code.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, RESTART_DELAY_MS},
                          {SC_ACTION_RESTART, RESTART_DELAY_MS},
                          {SC_ACTION_RESTART, RESTART_DELAY_MS}};
  SERVICE_FAILURE_ACTIONSW failure{FAILURE_RESET_S, nullptr, nullptr, 3, actions};
  SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
  // The reason is read before anything is written: writing may change the thread's last error.
  if (::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure) == 0) {
    const std::string why = last_error();
    err << "movra-radio-agent: warning: cannot set the restart on failure: " << why << "\n";
  } else if (::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error) == 0) {
    const std::string why = last_error();
    err << "movra-radio-agent: warning: the service is restarted after a crash, but not after a failed start: "
        << why << "\n";
  }
  try {
    windows::make_program_directory_private(program_dir);
  } catch (const ServiceError& e) {
    ::DeleteService(service.get());
    err << "movra-radio-agent: " << e.what() << "; the service was not installed\n";
    return 1;
  }
  windows::register_event_source(exe, err);
  out << "Installed the service " << common::windows::narrow(SERVICE_NAME) << " for " << exe.string()
      << ", started automatically as " << common::windows::narrow(ACCOUNT) << ".\n"
      << "Only SYSTEM, Administrators and that account may use " << program_dir.string() << " now.\n"
      << "Start it with 'movra-radio-agent start'.\n";
  if (!fs::exists(program_dir / "settings.ini")) {
    out << "Note: " << (program_dir / "settings.ini").string()
        << " does not exist yet; copy settings.ini.example there and fill it in.\n";
  }
  return 0;
}

// Asks a running service to stop and waits until it has; 0 when stopped (or it was).
int stop(SC_HANDLE service, std::ostream& out, std::ostream& err) {
  SERVICE_STATUS_PROCESS status{};
  if (query(service, status) && status.dwCurrentState == SERVICE_STOPPED) {
    out << "The service is not running.\n";
    return 0;
  }
  SERVICE_STATUS reply{};
  if (::ControlService(service, SERVICE_CONTROL_STOP, &reply) == 0 &&
      ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    return refused("stop", "cannot stop the service", err);
  }
  const DWORD state = wait_while(service, SERVICE_STOP_PENDING);
  if (state != SERVICE_STOPPED) {
    err << "movra-radio-agent: the service did not stop in time (it is " << state_name(state) << ")\n";
    return 1;
  }
  out << "Stopped the service.\n";
  return 0;
}

int start(SC_HANDLE service, std::ostream& out, std::ostream& err) {
  if (::StartServiceW(service, 0, nullptr) == 0) {
    if (::GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) {
      out << "The service is already running.\n";
      return 0;
    }
    return refused("start", "cannot start the service", err);
  }
  const DWORD state = wait_while(service, SERVICE_START_PENDING);
  if (state != SERVICE_RUNNING) {
    SERVICE_STATUS_PROCESS status{};
    query(service, status);
    err << "movra-radio-agent: the service did not start (it is " << state_name(state);
    if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) err << ", exit code " << status.dwServiceSpecificExitCode;
    err << "); its log and the event log say why\n";
    return 1;
  }
  out << "Started the service.\n";
  return 0;
}

// Like `sc query`, with systemctl's exit codes: 0 running, 3 not running, 4 not installed.
int status(SC_HANDLE manager, std::ostream& out, std::ostream& err) {
  const ScHandle service(::OpenServiceW(manager, SERVICE_NAME, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (!service) {
    if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
      out << "The service " << common::windows::narrow(SERVICE_NAME) << " is not installed.\n";
      return 4;
    }
    return refused("status", "cannot open the service", err);
  }
  SERVICE_STATUS_PROCESS st{};
  if (!query(service.get(), st)) return refused("status", "cannot query the service", err);
  out << common::windows::narrow(SERVICE_NAME) << " (" << common::windows::narrow(DISPLAY_NAME)
      << "): " << state_name(st.dwCurrentState);
  if (st.dwProcessId != 0) out << ", process " << st.dwProcessId;
  if (st.dwCurrentState == SERVICE_STOPPED && st.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
    out << ", exit code " << st.dwServiceSpecificExitCode;
  }
  out << "\n";
  return st.dwCurrentState == SERVICE_RUNNING ? 0 : 3;
}

}  // namespace

int control_service(const std::string& verb, const fs::path& program_dir, std::ostream& out, std::ostream& err) {
  if (!is_service_verb(verb)) {
    err << "movra-radio-agent: '" << verb << "' is not a service command\n";
    return 2;
  }
  const DWORD manager_rights = verb == "install" ? SC_MANAGER_CREATE_SERVICE : SC_MANAGER_CONNECT;
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, manager_rights));
  if (!manager) return refused(verb, "cannot open the Service Control Manager", err);
  if (verb == "install") return install(program_dir, manager.get(), out, err);
  if (verb == "status") return status(manager.get(), out, err);

  const ScHandle service(::OpenServiceW(manager.get(), SERVICE_NAME,
                                        SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) return refused(verb, "cannot open the service", err);
  if (verb == "start") return start(service.get(), out, err);
  if (verb == "stop") return stop(service.get(), out, err);
  if (verb == "restart") {
    const int stopped = stop(service.get(), out, err);
    return stopped != 0 ? stopped : start(service.get(), out, err);
  }
  // remove: a running service is stopped first; a failed stop does not keep it registered.
  stop(service.get(), out, err);
  if (::DeleteService(service.get()) == 0) return refused("remove", "cannot delete the service", err);
  windows::remove_event_source(err);
  out << "Removed the service " << common::windows::narrow(SERVICE_NAME) << ".\n";
  return 0;
}

}  // namespace mra::service
