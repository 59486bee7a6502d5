#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "agent/movra_radio_agent_app.h"
#include "common/stop_source.h"
#include "service/service_host.h"

namespace mra::service {

// The agent as a service of the platform's service manager. SvcDoRun runs on the main
// thread and blocks in the application's start(); SvcStop comes from the control thread.
// They share only the program's stop source, which stops the application.
class MyService {
 public:
  // Prepares the process (logging, SDK modules) and makes the application on the program's
  // stop source; the caller owns what it makes and keeps it while the service runs.
  using AppMaker = std::function<agent::MovraRadioAgentApp&()>;

  // `stop` is the program's stop source: SvcStop stops it, and the made application stops
  // with it.
  MyService(ServiceHost& host, AppMaker make_app, common::StopSource& stop);
  MyService(const MyService&) = delete;
  MyService& operator=(const MyService&) = delete;

  // The service's main thread. Returns the exit status: 0 after a requested stop, 1 when the
  // application could not be made or started (the failure is logged).
  int SvcDoRun();
  // The control thread, on the stop request. Safe before the application exists, and twice.
  void SvcStop();
  // Makes the application and runs its start(), which returns after a stop request; lets
  // start-up failures through. A stop that came before the application existed skips start().
  void main();

  // The application, or null before main() made it.
  agent::MovraRadioAgentApp* app() const;

  const std::string _svc_name_ = "movraradioagent";
  const std::string _svc_display_name_ = "Movra Radio Agent";
  // The program's stop source: set by the stop request; SvcDoRun waits on it before reporting
  // the stop.
  common::StopSource& hWaitStop;

 private:
  ServiceHost& host_;
  const AppMaker make_app_;
  mutable std::mutex app_mutex_;
  agent::MovraRadioAgentApp* _app = nullptr;  // guarded by app_mutex_
};

}  // namespace mra::service
