#pragma once

// The socket calls of agent/status_sockets.cpp on POSIX.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mra::agent::socket_calls {

using Native = int;
inline constexpr Native INVALID = -1;
using AddressLength = socklen_t;
using PollEntry = pollfd;
inline constexpr short READABLE = POLLIN;
inline constexpr short WRITABLE = POLLOUT;
inline constexpr short BROKEN = POLLERR | POLLNVAL;

// Sockets need no start on POSIX.
struct SystemUse {};

inline int last_error() { return errno; }
inline std::string error_text(int e) { return std::generic_category().message(e); }
inline std::string resolve_error_text(int rc) { return ::gai_strerror(rc); }
inline bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

inline Native open_stream(const addrinfo& a) {
  return ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
}

// Only a restart's lingering connections may be bound over; no port sharing with another
// process (SO_REUSEPORT), which would take half the scrapes unnoticed.
inline void keep_port_to_self(Native s) {
  int yes = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// open_stream() made it non-blocking already.
inline void make_nonblocking(Native) {}

inline void close_native(Native s) { ::close(s); }

// What is ready; a signal that cut the wait short counts as nothing ready. Negative: failed.
inline int poll(PollEntry* entries, std::size_t count, int timeout_ms) {
  const int rc = ::poll(entries, count, timeout_ms);
  return rc < 0 && errno == EINTR ? 0 : rc;
}

inline Native accept_one(Native listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// Negative when nothing was moved.
inline long receive(Native s, char* buffer, std::size_t size) { return ::recv(s, buffer, size, 0); }
inline long transmit(Native s, const char* data, std::size_t size) { return ::send(s, data, size, MSG_NOSIGNAL); }

inline void shut_writes(Native s) { ::shutdown(s, SHUT_WR); }

// The soft limit on open files, raised to the hard one first: the soft one is often 1024 while
// the hard one allows far more, and a server holding many idle connections needs them.
inline std::optional<std::size_t> open_file_budget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::size_t>(limit.rlim_cur);
}

// A pipe: a byte written wakes a poll on its read end.
class Waker {
 public:
  Waker() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) {
      throw std::runtime_error("cannot make the wake pipe: " + error_text(errno));
    }
  }
  ~Waker() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  Native watched() const { return fds_[0]; }
  void wake() const {
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(fds_[1], &byte, 1);
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace mra::agent::socket_calls
