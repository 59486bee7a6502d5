// Signal handlers that only write to a self-pipe; a control thread acts on the stop signal and
// on console interrupts alike.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "common/log.h"
#include "common/thread_name.h"
#include "service/errors.h"
#include "service/service_host.h"

namespace mra::service {

namespace {

std::atomic<int> stop_pipe_write{-1};
// The control thread, held here so that it is never counted as leaked.
std::atomic<std::thread*> control_thread{nullptr};
// What a console interrupt asks, set once before SIGINT is routed and kept for the process.
std::atomic<std::function<bool()>*> interrupt_handler{nullptr};

// What each byte on the pipe stands for.
constexpr char STOP_SIGNAL = 1;
constexpr char CONSOLE_INTERRUPT = 2;

void to_control_thread(char byte) {
  const int saved_errno = errno;
  const int fd = stop_pipe_write.load();
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

extern "C" void on_stop_signal(int) { to_control_thread(STOP_SIGNAL); }

extern "C" void on_console_interrupt(int) { to_control_thread(CONSOLE_INTERRUPT); }

void install_handler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(signal, &action, nullptr) != 0) throw ServiceError("Cannot install a signal handler");
}

}  // namespace

void watch_stop_signal(std::function<void()> on_stop) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ServiceError("Cannot create the stop signal pipe");
  stop_pipe_write.store(fds[1]);
  // Writes to sockets whose peer has gone must fail with an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  install_handler(SIGTERM, on_stop_signal);
  // Lives as long as the process, which ends with _Exit while this thread may still wait.
  control_thread.store(new std::thread([read_fd = fds[0], on_stop = std::move(on_stop)] {
    common::set_current_thread_name("svc-control");
    // Every stop signal is passed on (a stop after the first does nothing), every console
    // interrupt asked whether it stops, and the thread keeps waiting: one that had ended would
    // be a thread nobody joins.
    for (;;) {
      char byte = 0;
      const ssize_t n = ::read(read_fd, &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A failure here would end the process with std::terminate, before the main thread
      // could flush the log and exit with its status.
      try {
        if (byte == CONSOLE_INTERRUPT) {
          auto* const stops = interrupt_handler.load();
          if (stops == nullptr || !(*stops)()) continue;
        }
        on_stop();
      } catch (...) {
        log::get("movraradioagent").exception(std::current_exception(), "The stop request failed.");
      }
    }
  }));
}

void route_console_interrupts(std::function<bool()> stops) {
  interrupt_handler.store(new std::function<bool()>(std::move(stops)));
  install_handler(SIGINT, on_console_interrupt);
}

}  // namespace mra::service
