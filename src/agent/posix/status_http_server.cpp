// The status endpoint's server on POSIX sockets: one poll() over the listening socket, a wake
// pipe and every open connection.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/status_http.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace mra::agent {

namespace {

using Steady = std::chrono::steady_clock;

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// A listening socket on host:port; the bound port through `bound_port`.
int listen_on(const std::string& host, int port, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error(std::string("cannot resolve the address: ") + ::gai_strerror(rc));
  }
  std::string failure = "no address";
  int fd = -1;
  // Tries the resolved addresses in order and keeps the first that can be bound and listened on;
  // if none can, the last failure is the one thrown.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      failure = errno_text(errno);
      continue;
    }
    // Only a restart's lingering connections may be bound over; no port sharing with another
    // process (SO_REUSEPORT), which would take half the scrapes unnoticed.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      // Read before close_fd(), which may overwrite errno.
      failure = errno_text(errno);
      close_fd(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw std::runtime_error(failure);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Asked of the socket because port 0 lets the system choose one; the port sits in a different
  // struct for each address family.
  bound_port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return fd;
}

// One client's exchange, which moves from reading to answering to draining; answering stays true
// while draining. The deadline is set on accept and traffic does not extend it, so it bounds the
// whole exchange. The struct does not close its descriptor; run() or ~Impl() does.
struct Connection {
  int fd = -1;
  Steady::time_point deadline;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool answering = false;
  // Answered and shut for writing: what the client still sends is read and dropped until it
  // closes, so that its unread bytes do not turn our close into a reset that may cost it the
  // answer.
  bool draining = false;
};

}  // namespace

// Owns the sockets, the wake pipe and the one thread that serves them all. Other threads only read
// the port and the refused count, or stop the server by destroying it.
class StatusHttpServer::Impl {
 public:
  Impl(const std::string& host, int port, Limits limits, Handler handler, std::string thread_name)
      : limits_(limits), handler_(std::move(handler)) {
    listen_fd_ = listen_on(host, port, port_);
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      const int e = errno;
      // A constructor that throws gets no destructor call, so the listening socket has to be
      // closed here.
      close_fd(listen_fd_);
      throw std::runtime_error("cannot make the wake pipe: " + errno_text(e));
    }
    wake_read_ = pipe_fds[0];
    wake_write_ = pipe_fds[1];
    // Started last, because run() uses the descriptors set above.
    thread_ = std::thread([this, name = std::move(thread_name)] {
      common::set_current_thread_name(name);
      run();
    });
  }

  ~Impl() {
    // The flag and the byte end the loop even when poll() has no timeout. Descriptors are closed
    // only after the join, since the thread may still be polling them.
    stopping_.store(true);
    const char byte = 1;
    [[maybe_unused]] const auto n = ::write(wake_write_, &byte, 1);
    if (thread_.joinable()) thread_.join();
    for (auto& c : connections_) close_fd(c.fd);
    close_fd(listen_fd_);
    close_fd(wake_read_);
    close_fd(wake_write_);
  }

  int port() const { return port_; }
  std::size_t refused() const { return refused_.load(); }

 private:
  void run() {
    std::vector<pollfd> fds;
    while (!stopping_.load()) {
      fds.clear();
      // Slot 0 is the wake pipe, slot 1 the listener, and connection i sits in slot i + 2; the
      // loops below rely on that order.
      fds.push_back({wake_read_, POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      auto next = Steady::time_point::max();
      for (const auto& c : connections_) {
        // Write readiness is asked for only while an answer is going out. Asking at other times
        // would make poll() return at once, again and again.
        fds.push_back({c.fd, static_cast<short>(c.answering && !c.draining ? POLLOUT : POLLIN), 0});
        next = std::min(next, c.deadline);
      }
      int timeout_ms = -1;
      if (next != Steady::time_point::max()) {
        // Rounded up, so that 0.4 ms left waits 1 ms and does not spin at 0. A passed deadline
        // gives 0, and 90 s is cut to 60,000 ms, after which the loop works it out again.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Steady::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      // A wait cut short by a signal goes on with the zeroed revents, so that pass only drops
      // expired connections.
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) {
        log::get("movraradioagent").error("The status endpoint stopped: poll failed: {}", errno_text(errno));
        return;
      }
      if ((fds[0].revents & POLLIN) != 0) return;
      // The connections first: those accepted below have no events yet.
      const auto now = Steady::now();
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        const short events = fds[i + 2].revents;
        // A finished connection is only marked as expired here, so the indexes still match the
        // poll slots; the erase below closes it.
        if (events != 0 && !serve(connections_[i], events)) connections_[i].deadline = Steady::time_point::min();
      }
      std::erase_if(connections_, [now](const Connection& c) {
        if (c.deadline > now) return false;
        close_fd(c.fd);
        return true;
      });
      // Accepting comes after the erase, so places freed in this pass count towards the limit.
      if ((fds[1].revents & POLLIN) != 0) accept_all();
    }
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;  // EAGAIN, or a connection that went away before it was accepted
      // Over the limit a client is accepted and closed at once. Left in the backlog, it would keep
      // the listener readable and the loop spinning.
      if (connections_.size() >= limits_.max_connections) {
        ++refused_;
        close_fd(fd);
        continue;
      }
      Connection c;
      c.fd = fd;
      c.deadline = Steady::now() + limits_.idle_timeout;
      connections_.push_back(std::move(c));
    }
  }

  // Reads or writes what the connection is ready for; false when it is done with.
  bool serve(Connection& c, short events) {
    if ((events & (POLLERR | POLLNVAL)) != 0) return false;
    char buffer[4096];
    if (c.draining) {
      for (;;) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) continue;
        // Nothing more to read for now keeps the connection; an end of stream or another error
        // finishes it.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    if (c.answering) {
      while (c.sent < c.out.size()) {
        // Sends from where the last call stopped: if 6,000 of 10,000 bytes went out, the next
        // write starts at 6,000. MSG_NOSIGNAL turns a closed peer into an error return instead of
        // a SIGPIPE.
        const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          return true;
        } else {
          return false;
        }
      }
      ::shutdown(c.fd, SHUT_WR);
      // The connection stays open after the full answer until the client closes or the deadline
      // passes.
      c.draining = true;
      return true;
    }
    for (;;) {
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      // The client closed its side before an answer was ready, so the connection is dropped
      // without one.
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      c.in.append(buffer, static_cast<std::size_t>(n));
      // Gets all the bytes received so far on each call, as a request may arrive in pieces; no
      // result means reading goes on. This runs on the server thread, so a slow answer holds up
      // every connection.
      if (auto out = answer_for_request(c.in, limits_.max_head, handler_)) {
        c.out = std::move(*out);
        c.answering = true;
        c.in.clear();
        return true;
      }
    }
  }

  const Limits limits_;
  const Handler handler_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  // Atomic because the server thread counts while refused() may be called from another.
  std::atomic<std::size_t> refused_{0};
  std::vector<Connection> connections_;  // the server thread's
  std::thread thread_;
};

// Throws std::runtime_error when the address cannot be resolved or bound, or the wake pipe cannot
// be made; otherwise the server is already running on return.
StatusHttpServer::StatusHttpServer(const std::string& host, int port, Limits limits, Handler handler,
                                   const std::string& thread_name)
    : impl_(std::make_unique<Impl>(host, port, limits, std::move(handler), thread_name)) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs to delete it.
StatusHttpServer::~StatusHttpServer() = default;

int StatusHttpServer::port() const { return impl_->port(); }

std::size_t StatusHttpServer::refused() const { return impl_->refused(); }

}  // namespace mra::agent
