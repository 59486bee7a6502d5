// The status endpoint's server: one thread polls the listening socket and every open
// connection through StatusSockets, the same on every system.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/status_http.h"
#include "agent/status_sockets.h"
#include "common/log.h"
#include "common/thread_name.h"

namespace mra::agent {

namespace {

using Steady = std::chrono::steady_clock;
using Socket = StatusSockets::Socket;

struct Connection {
  Socket socket = StatusSockets::NO_SOCKET;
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
      : limits_(limits), handler_(std::move(handler)), sockets_(host, port) {
    thread_ = std::thread([this, name = std::move(thread_name)] {
      common::set_current_thread_name(name);
      run();
    });
  }

  ~Impl() {
    stopping_.store(true);
    sockets_.wake();
    if (thread_.joinable()) thread_.join();
    for (auto& c : connections_) sockets_.close(c.socket);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int port() const { return sockets_.port(); }
  std::size_t refused() const { return refused_.load(); }

 private:
  void run() {
    std::vector<StatusSockets::Watch> watched;
    while (!stopping_.load()) {
      watched.clear();
      auto next = Steady::time_point::max();
      for (const auto& c : connections_) {
        watched.push_back({c.socket, c.answering && !c.draining});
        next = std::min(next, c.deadline);
      }
      int timeout_ms = -1;
      if (next != Steady::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Steady::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      const StatusSockets::Polled polled = sockets_.poll(watched, timeout_ms);
      if (polled.failure) {
        log::get("movraradioagent").error("The status endpoint stopped: poll failed: {}", *polled.failure);
        return;
      }
      if (polled.woken) return;
      // The connections first: those accepted below have no events yet.
      const auto now = Steady::now();
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].ready && !serve(connections_[i], watched[i].failed)) {
          connections_[i].deadline = Steady::time_point::min();
        }
      }
      std::erase_if(connections_, [this, now](const Connection& c) {
        if (c.deadline > now) return false;
        sockets_.close(c.socket);
        return true;
      });
      if (polled.acceptable) accept_all();
    }
  }

  void accept_all() {
    for (;;) {
      const Socket s = sockets_.accept();
      if (s == StatusSockets::NO_SOCKET) return;
      if (connections_.size() >= limits_.max_connections) {
        ++refused_;
        sockets_.close(s);
        continue;
      }
      Connection c;
      c.socket = s;
      c.deadline = Steady::now() + limits_.idle_timeout;
      connections_.push_back(std::move(c));
    }
  }

  // Reads or writes what the connection is ready for; false when it is done with.
  bool serve(Connection& c, bool failed) {
    if (failed) return false;
    char buffer[4096];
    if (c.draining) {
      for (;;) {
        const long n = sockets_.read(c.socket, buffer, sizeof buffer);
        if (n > 0) continue;
        return n == StatusSockets::WOULD_BLOCK;
      }
    }
    if (c.answering) {
      while (c.sent < c.out.size()) {
        const long n = sockets_.write(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
        if (n > 0) {
          c.sent += static_cast<std::size_t>(n);
        } else {
          return n == StatusSockets::WOULD_BLOCK;
        }
      }
      sockets_.shut_down(c.socket);
      c.draining = true;
      return true;
    }
    for (;;) {
      const long n = sockets_.read(c.socket, buffer, sizeof buffer);
      if (n <= 0) return n == StatusSockets::WOULD_BLOCK;
      c.in.append(buffer, static_cast<std::size_t>(n));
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
  StatusSockets sockets_;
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
