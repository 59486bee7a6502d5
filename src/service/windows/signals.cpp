// The stop request and console interrupts on Windows: the service manager's control handler and
// the console's control handler both run on threads the system makes for them. The stop request
// is handed on there, and so is a console interrupt's rule; the stop an interrupt asks for runs
// on a thread of its own.
#include <windows.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/log.h"
#include "common/thread_name.h"
#include "service/errors.h"
#include "service/service_host.h"
#include "service/windows/stop_request.h"

namespace mra::service {

namespace {

// Set once, before any control can arrive, and kept for the life of the process.
std::atomic<std::function<void()>*> stop_handler{nullptr};
std::atomic<std::function<bool()>*> interrupt_handler{nullptr};

// Set when a console interrupt stops the program; the stop thread waits for it.
std::atomic<HANDLE> interrupt_stop_event{nullptr};
// The thread that runs that stop, held here so that it is never counted as leaked.
std::atomic<std::thread*> interrupt_stop_thread{nullptr};

// The console's control thread asks whether the interrupt stops the program, and hands the
// stop to a thread of its own: the control thread holds the console's lock while a handler
// runs, and a whole stop (disconnecting, waking every wait) run inside it could leave the
// program hanging under wine once the stop had been logged.
void deliver_console_interrupt() {
  auto* const stops = interrupt_handler.load();
  if (stops == nullptr) return;
  bool stop = false;
  try {
    stop = (*stops)();
  } catch (...) {
    log::get("movraradioagent").exception(std::current_exception(), "The console interrupt failed.");
  }
  if (stop) ::SetEvent(interrupt_stop_event.load());
}

BOOL WINAPI on_console_control(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      deliver_console_interrupt();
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

void route_console_interrupts(std::function<bool()> stops) {
  const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) throw ServiceError("Cannot create the console stop event");
  interrupt_stop_event.store(event);
  // Lives as long as the process, which ends with _Exit while this thread may still wait.
  interrupt_stop_thread.store(new std::thread([event] {
    common::set_current_thread_name("console-stop");
    while (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) windows::deliver_stop_request();
  }));
  interrupt_handler.store(new std::function<bool()>(std::move(stops)));
  if (::SetConsoleCtrlHandler(on_console_control, TRUE) == 0) {
    throw ServiceError("Cannot install the console control handler");
  }
}

}  // namespace mra::service
