// The status endpoint's server on Winsock: one WSAPoll() over the listening socket, a wake
// socket and every open connection.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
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

void close_socket(SOCKET s) {
  if (s != INVALID_SOCKET) ::closesocket(s);
}

std::string wsa_text(int e) { return std::system_category().message(e); }

bool would_block() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

void make_nonblocking(SOCKET s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

// Winsock is counted per user: each server holds it for its own life.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data{};
    if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
      throw std::runtime_error("cannot start Winsock: " + wsa_text(rc));
    }
  }
  ~WinsockUse() { ::WSACleanup(); }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
};

// A listening socket on host:port; the bound port through `bound_port`.
SOCKET listen_on(const std::string& host, int port, int& bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error("cannot resolve the address: " + wsa_text(rc));
  }
  std::string failure = "no address";
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      failure = wsa_text(::WSAGetLastError());
      continue;
    }
    // No other process may bind the same port over ours and take half the scrapes: on
    // Windows SO_REUSEADDR would allow exactly that, so the exclusive use is asked instead.
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (::bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s, 128) != 0) {
      failure = wsa_text(::WSAGetLastError());
      close_socket(s);
      s = INVALID_SOCKET;
    }
  }
  ::freeaddrinfo(found);
  if (s == INVALID_SOCKET) throw std::runtime_error(failure);
  make_nonblocking(s);
  sockaddr_storage addr{};
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  bound_port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return s;
}

// A datagram socket on loopback that wakes the poll when it sends to itself: WSAPoll takes
// sockets only, no pipe.
SOCKET wake_socket() {
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) throw std::runtime_error("cannot make the wake socket: " + wsa_text(::WSAGetLastError()));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = ::WSAGetLastError();
    close_socket(s);
    throw std::runtime_error("cannot make the wake socket: " + wsa_text(e));
  }
  make_nonblocking(s);
  return s;
}

struct Connection {
  SOCKET fd = INVALID_SOCKET;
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

class StatusHttpServer::Impl {
 public:
  Impl(const std::string& host, int port, Limits limits, Handler handler, std::string thread_name)
      : limits_(limits), handler_(std::move(handler)) {
    listen_fd_ = listen_on(host, port, port_);
    try {
      wake_ = wake_socket();
    } catch (...) {
      close_socket(listen_fd_);
      throw;
    }
    thread_ = std::thread([this, name = std::move(thread_name)] {
      common::set_current_thread_name(name);
      run();
    });
  }

  ~Impl() {
    stopping_.store(true);
    const char byte = 1;
    ::send(wake_, &byte, 1, 0);
    if (thread_.joinable()) thread_.join();
    for (auto& c : connections_) close_socket(c.fd);
    close_socket(listen_fd_);
    close_socket(wake_);
  }

  int port() const { return port_; }
  std::size_t refused() const { return refused_.load(); }

 private:
  void run() {
    std::vector<WSAPOLLFD> fds;
    while (!stopping_.load()) {
      fds.clear();
      fds.push_back({wake_, POLLRDNORM, 0});
      fds.push_back({listen_fd_, POLLRDNORM, 0});
      auto next = Steady::time_point::max();
      for (const auto& c : connections_) {
        fds.push_back({c.fd, static_cast<short>(c.answering && !c.draining ? POLLWRNORM : POLLRDNORM), 0});
        next = std::min(next, c.deadline);
      }
      int timeout_ms = -1;
      if (next != Steady::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Steady::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms) == SOCKET_ERROR) {
        log::get("movraradioagent").error("The status endpoint stopped: poll failed: {}", wsa_text(::WSAGetLastError()));
        return;
      }
      if ((fds[0].revents & POLLRDNORM) != 0) return;
      // The connections first: those accepted below have no events yet.
      const auto now = Steady::now();
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        const short events = fds[i + 2].revents;
        if (events != 0 && !serve(connections_[i], events)) connections_[i].deadline = Steady::time_point::min();
      }
      std::erase_if(connections_, [now](const Connection& c) {
        if (c.deadline > now) return false;
        close_socket(c.fd);
        return true;
      });
      if ((fds[1].revents & POLLRDNORM) != 0) accept_all();
    }
  }

  void accept_all() {
    for (;;) {
      const SOCKET fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd == INVALID_SOCKET) return;  // would block, or a connection that went away first
      if (connections_.size() >= limits_.max_connections) {
        ++refused_;
        close_socket(fd);
        continue;
      }
      make_nonblocking(fd);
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
        const int n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) continue;
        return n == SOCKET_ERROR && would_block();
      }
    }
    if (c.answering) {
      while (c.sent < c.out.size()) {
        const int n = ::send(c.fd, c.out.data() + c.sent, static_cast<int>(c.out.size() - c.sent), 0);
        if (n > 0) {
          c.sent += static_cast<std::size_t>(n);
        } else if (n == SOCKET_ERROR && would_block()) {
          return true;
        } else {
          return false;
        }
      }
      ::shutdown(c.fd, SD_SEND);
      c.draining = true;
      return true;
    }
    for (;;) {
      const int n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n == 0) return false;
      if (n == SOCKET_ERROR) return would_block();
      c.in.append(buffer, static_cast<std::size_t>(n));
      if (auto out = answer_for_request(c.in, limits_.max_head, handler_)) {
        c.out = std::move(*out);
        c.answering = true;
        c.in.clear();
        return true;
      }
    }
  }

  const WinsockUse winsock_;
  const Limits limits_;
  const Handler handler_;
  SOCKET listen_fd_ = INVALID_SOCKET;
  SOCKET wake_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> refused_{0};
  std::vector<Connection> connections_;  // the server thread's
  std::thread thread_;
};

StatusHttpServer::StatusHttpServer(const std::string& host, int port, Limits limits, Handler handler,
                                   const std::string& thread_name)
    : impl_(std::make_unique<Impl>(host, port, limits, std::move(handler), thread_name)) {}

StatusHttpServer::~StatusHttpServer() = default;

int StatusHttpServer::port() const { return impl_->port(); }

std::size_t StatusHttpServer::refused() const { return impl_->refused(); }

}  // namespace mra::agent
