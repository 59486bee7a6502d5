// The stop request and console interrupts on Windows: the service manager's control handler and
// the console's control handler both run on threads the system makes for them, so the stop is
// handed on directly.
#include <windows.h>

#include <atomic>

#include "agent/movra_radio_agent_app.h"
#include "common/log.h"
#include "service/errors.h"
#include "service/service_host.h"
#include "service/windows/stop_request.h"

namespace mra::service {

namespace {

// Set once, before any control can arrive, and kept for the life of the process.
std::atomic<std::function<void()>*> stop_handler{nullptr};

BOOL WINAPI on_console_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      agent::MovraRadioAgentApp::notify_console_interrupt();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      windows::deliver_stop_request();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void windows::deliver_stop_request() {
  auto* const handler = stop_handler.load();
  if (handler == nullptr) return;
  try {
    (*handler)();
  } catch (...) {
    log::get("movraradioagent").exception(std::current_exception(), "The stop request failed.");
  }
}

void watch_stop_signal(std::function<void()> on_stop) {
  stop_handler.store(new std::function<void()>(std::move(on_stop)));
}

void route_console_interrupts() {
  if (::SetConsoleCtrlHandler(on_console_control, TRUE) == 0) {
    throw ServiceError("Cannot install the console control handler");
  }
}

}  // namespace mra::service
