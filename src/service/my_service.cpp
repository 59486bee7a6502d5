#include "service/my_service.h"

#include <exception>

#include "agent/watchdog.h"
#include "common/log.h"

namespace mra::service {

namespace {

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

MyService::MyService(ServiceHost& host, AppMaker make_app, common::StopSource& stop)
    : hWaitStop(stop), host_(host), make_app_(std::move(make_app)) {}

agent::MovraRadioAgentApp* MyService::app() const {
  std::lock_guard lock(app_mutex_);
  return _app;
}

int MyService::SvcDoRun() {
  host_.log_started(_svc_name_);
  host_.quiet_standard_streams();
  try {
    main();
  } catch (...) {
    const auto failure = std::current_exception();
    log::get("movraradioagent").exception(failure, "The service {} could not run.", _svc_name_);
    log::flush_all();
    host_.log_failure(_svc_name_, failure_text(failure));
    return 1;
  }
  // start() returned because of a stop request, which set the event first.
  while (!hWaitStop.wait_for(std::chrono::hours(1))) {
  }
  host_.report_stopped();
  return 0;
}

void MyService::SvcStop() {
  host_.report_stop_pending();
  // Stops the application too, once it exists: it registered its stop with this source.
  hWaitStop.request_stop();
}

void MyService::main() {
  agent::MovraRadioAgentApp& app = make_app_();
  {
    std::lock_guard lock(app_mutex_);
    _app = &app;
  }
  if (hWaitStop.stop_requested()) {
    log::get("movraradioagent").info("Stop requested before start, so not starting.");
    return;
  }
  if (agent::ServiceEvents* events = host_.service_events()) app.use_service_events(*events);
  if (const auto interval = host_.watchdog_interval()) {
    // Pinged at half the interval at most, so that one late cycle does not cost a restart.
    auto watchdog = std::make_shared<agent::Watchdog>([this] { host_.ping_watchdog(); }, *interval / 2);
    app.set_monitor_tick([watchdog, &app] {
      watchdog->tick(app.named_senders());
    });
  }
  host_.report_ready();
  app.start();
}

}  // namespace mra::service
