// Installation and control of the agent as a Windows service, through the Service Control
// Manager's API.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/windows/wide_text.h"
#include "service/entry.h"
#include "service/errors.h"
#include "service/service_control.h"
#include "service/windows/access_rules.h"
#include "service/windows/service_name.h"
#include "service/windows/event_source.h"

namespace mra::service {

namespace fs = std::filesystem;

const char* const USAGE =
    "usage: movra-radio-agent [COMMAND]\n"
    "  (no command)  run as the Windows service (started by the Service Control Manager)\n"
    "  console       run in this console; Ctrl+C twice within 10 s stops it\n"
    "  check         check settings.ini, its logging sections and the SDK modules; connects nowhere\n"
    "  install [--account NAME] [--settings FILE] [--start]\n"
    "                register the service for this program directory, or bring an existing\n"
    "                registration up to date (administrator); --account runs it as NAME (an account\n"
    "                without a password, such as a group managed service account DOMAIN\\name$),\n"
    "                --settings copies FILE to settings.ini, --start starts it\n"
    "  remove        stop and delete the service (administrator)\n"
    "  start | stop | restart   control the installed service (administrator)\n"
    "  stop --for-upgrade       stop it so that the next install starts it again\n"
    "  status        show the service's state\n"
    "  version       print the version (also --version)\n";

namespace {

using windows::SERVICE_NAME;
constexpr wchar_t DISPLAY_NAME[] = L"Movra Radio Agent";
constexpr wchar_t DESCRIPTION[] = L"Forwards radio positions and states from the dispatch server to Movra.";
constexpr char DEFAULT_ACCOUNT[] = "NT AUTHORITY\\LocalService";
// Where an upgrade's stop leaves word that the service was running: outside the service's own
// key, so that the word outlives an old installer that deletes the service on its way out.
constexpr wchar_t PARAMETERS_KEY[] = L"SOFTWARE\\Movra\\Movra Radio Agent";
constexpr wchar_t START_AFTER_UPGRADE[] = L"StartAfterUpgrade";
// Only what the agent uses: traversing folders it may not list.
constexpr wchar_t REQUIRED_PRIVILEGES[] = L"SeChangeNotifyPrivilege\0";
// How long start and stop wait for the service to get there.
constexpr std::chrono::seconds STATE_WAIT{40};
constexpr std::chrono::milliseconds STATE_POLL{250};
// Restarts after a failure, the last repeated for every further one, so that a service that
// cannot start (a broken settings.ini) is tried every 5 minutes, not every 10 s for ever.
constexpr DWORD RESTART_DELAYS_MS[] = {10'000, 60'000, 300'000};
// A day without a failure starts the count again.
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
  ScHandle& operator=(ScHandle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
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

// Copies `from` over the program directory's settings.ini through a file beside it, so that a
// failed copy leaves the old settings whole.
void copy_settings(const fs::path& from, const fs::path& program_dir) {
  const fs::path to = program_dir / "settings.ini";
  const fs::path part = program_dir / "settings.ini.new";
  std::error_code ec;
  if (!fs::is_regular_file(from, ec)) throw ServiceError("the settings file " + from.string() + " is not a file");
  if (!fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec)) {
    throw ServiceError("cannot copy " + from.string() + " to " + part.string() + ": " + ec.message());
  }
  if (::MoveFileExW(part.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    const std::string why = last_error();
    fs::remove(part, ec);
    throw ServiceError("cannot replace " + to.string() + ": " + why);
  }
}

// Whether an upgrade's stop left word to start the service again; the word is taken.
bool take_start_after_upgrade() {
  DWORD value = 0;
  DWORD size = sizeof value;
  const bool set = ::RegGetValueW(HKEY_LOCAL_MACHINE, PARAMETERS_KEY, START_AFTER_UPGRADE, RRF_RT_REG_DWORD, nullptr,
                                  &value, &size) == ERROR_SUCCESS &&
                   value != 0;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, PARAMETERS_KEY, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
    ::RegDeleteValueW(key, START_AFTER_UPGRADE);
    ::RegCloseKey(key);
  }
  return set;
}

// The system's error code; 0 when the word is left.
LSTATUS leave_start_after_upgrade() {
  const DWORD one = 1;
  return ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, PARAMETERS_KEY, START_AFTER_UPGRADE, REG_DWORD, &one, sizeof one);
}

// The settings of a registration that `install` owns, written the same way to a new one and to
// one that exists. What the system refuses is a warning: the service still runs without it.
void configure(SC_HANDLE service, std::ostream& err) {
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(DESCRIPTION)};
  ::ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description);
  SC_ACTION actions[std::size(RESTART_DELAYS_MS)];
  for (std::size_t i = 0; i < std::size(RESTART_DELAYS_MS); ++i) actions[i] = {SC_ACTION_RESTART, RESTART_DELAYS_MS[i]};
  SERVICE_FAILURE_ACTIONSW failure{FAILURE_RESET_S, nullptr, nullptr, static_cast<DWORD>(std::size(actions)), actions};
  SERVICE_FAILURE_ACTIONS_FLAG on_error{TRUE};
  // The reason is read before anything is written: writing may change the thread's last error.
  if (::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) == 0) {
    const std::string why = last_error();
    err << "movra-radio-agent: warning: cannot set the restart on failure: " << why << "\n";
  } else if (::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_error) == 0) {
    const std::string why = last_error();
    err << "movra-radio-agent: warning: the service is restarted after a crash, but not after a failed start: "
        << why << "\n";
  }
  // Its own SID in its token, whatever the account: the program directory's grants name it.
  SERVICE_SID_INFO sid_info{SERVICE_SID_TYPE_UNRESTRICTED};
  if (::ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid_info) == 0) {
    const std::string why = last_error();
    err << "movra-radio-agent: warning: cannot give the service its own identity (NT SERVICE\\"
        << common::windows::narrow(SERVICE_NAME) << "): " << why << "\n";
  }
  std::wstring privileges(REQUIRED_PRIVILEGES, std::size(REQUIRED_PRIVILEGES));
  SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges.data()};
  if (::ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required) == 0) {
    const std::string why = last_error();
    err << "movra-radio-agent: warning: cannot limit the service's privileges: " << why << "\n";
  }
}

int install(const fs::path& program_dir, const ServiceOptions& options, SC_HANDLE manager, std::ostream& out,
            std::ostream& err) {
  const fs::path exe = program_dir / "movra-radio-agent.exe";
  const std::string account = options.account.empty() ? DEFAULT_ACCOUNT : options.account;
  const std::wstring account_w = common::windows::wide(account);
  // Quoted: a path with blanks must not be read as a shorter program and arguments.
  const std::wstring command = L"\"" + exe.wstring() + L"\"";
  if (!options.settings_file.empty()) {
    try {
      copy_settings(options.settings_file, program_dir);
    } catch (const ServiceError& e) {
      err << "movra-radio-agent: " << e.what() << "; nothing was installed\n";
      return 1;
    }
  }
  // The accounts taken here need no password: built-in, virtual and group managed accounts.
  ScHandle service(::CreateServiceW(manager, SERVICE_NAME, DISPLAY_NAME, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                    nullptr, account_w.c_str(), L""));
  const bool created = static_cast<bool>(service);
  if (!created) {
    if (::GetLastError() != ERROR_SERVICE_EXISTS) return refused("install", "cannot create the service", err);
    // An existing registration (a repair, an upgrade, a moved program) is brought up to date
    // and keeps its state: a running service goes on running.
    service = ScHandle(::OpenServiceW(manager, SERVICE_NAME, SERVICE_ALL_ACCESS));
    if (!service) return refused("install", "cannot open the service", err);
    if (::ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                               command.c_str(), nullptr, nullptr, nullptr, account_w.c_str(), L"",
                               DISPLAY_NAME) == 0) {
      return refused("install", "cannot update the service", err);
    }
  }
  configure(service.get(), err);
  const std::string identity = "NT SERVICE\\" + common::windows::narrow(SERVICE_NAME);
  try {
    windows::make_program_directory_private(program_dir, windows::service_sid(SERVICE_NAME));
  } catch (const ServiceError& e) {
    if (created) {
      ::DeleteService(service.get());
      err << "movra-radio-agent: " << e.what() << "; the service was not installed\n";
    } else {
      err << "movra-radio-agent: " << e.what() << "; the service's registration was updated, its files' access was not\n";
    }
    return 1;
  }
  windows::register_event_source(exe, err);
  out << (created ? "Installed" : "Updated") << " the service " << common::windows::narrow(SERVICE_NAME) << " for "
      << exe.string() << ", started automatically as " << account << " with its own identity " << identity << ".\n"
      << "Only SYSTEM and Administrators may change " << program_dir.string() << "; " << identity
      << " may read it and change only what the agent makes there (its log, status store, outbox and lock).\n";
  const bool start_again = take_start_after_upgrade();
  if (!fs::exists(program_dir / "settings.ini")) {
    out << "Note: " << (program_dir / "settings.ini").string()
        << " does not exist yet; copy settings.ini.example there, fill it in, and run 'movra-radio-agent install'"
           " again to protect it.\n";
  }
  if (options.start || start_again) {
    const int started = start(service.get(), out, err);
    // Asked for a running service and left with none: a registration made here goes again, so
    // that an installer rolling back its files leaves no service pointing at nothing.
    if (started != 0 && created && ::DeleteService(service.get()) != 0) {
      err << "movra-radio-agent: the service was not installed\n";
    }
    return started;
  }
  SERVICE_STATUS_PROCESS status{};
  if (query(service.get(), status) && status.dwCurrentState == SERVICE_RUNNING) {
    out << "The service is running.\n";
  } else {
    out << "Start it with 'movra-radio-agent start'.\n";
  }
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

int control_service(const std::vector<std::string>& args, const fs::path& program_dir, std::ostream& out,
                    std::ostream& err) {
  const std::string verb = args.empty() ? std::string() : args[0];
  if (!is_service_verb(verb)) {
    err << "movra-radio-agent: '" << verb << "' is not a service command\n";
    return 2;
  }
  const auto options = parse_service_options(args, err);
  if (!options) return 2;
  const DWORD manager_rights = verb == "install" ? SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT : SC_MANAGER_CONNECT;
  const ScHandle manager(::OpenSCManagerW(nullptr, nullptr, manager_rights));
  if (!manager) return refused(verb, "cannot open the Service Control Manager", err);
  if (verb == "install") return install(program_dir, *options, manager.get(), out, err);
  if (verb == "status") return status(manager.get(), out, err);

  const ScHandle service(::OpenServiceW(manager.get(), SERVICE_NAME,
                                        SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    // Nothing to stop before an upgrade of a program that never registered its service.
    if (options->for_upgrade && ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return 0;
    return refused(verb, "cannot open the service", err);
  }
  if (verb == "start") return start(service.get(), out, err);
  if (verb == "stop") {
    SERVICE_STATUS_PROCESS status{};
    if (options->for_upgrade && query(service.get(), status) && status.dwCurrentState != SERVICE_STOPPED) {
      if (const LSTATUS rc = leave_start_after_upgrade(); rc != ERROR_SUCCESS) {
        err << "movra-radio-agent: warning: the service will not start again by itself after the upgrade: "
            << common::windows::error_text(static_cast<unsigned long>(rc)) << "\n";
      }
    }
    return stop(service.get(), out, err);
  }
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
