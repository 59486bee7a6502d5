// The status endpoint's server: one thread polls the listening socket and every open
// connection through StatusSockets, the same on every system.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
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

// Open files kept for the rest of the agent (its stores, log files, links and the SDK's).
constexpr std::size_t FILE_RESERVE = 256;
// Connections taken from the listener in one round, so that a flood of them cannot keep the
// thread from answering those already open.
constexpr int ACCEPTS_PER_ROUND = 1024;

std::size_t bound_for(std::size_t max_connections) {
  const auto files = StatusSockets::open_file_budget();
  if (!files) return std::max<std::size_t>(max_connections, 1);
  const std::size_t room = *files > 2 * FILE_RESERVE ? *files - FILE_RESERVE : *files / 2;
  return std::clamp<std::size_t>(max_connections, 1, std::max<std::size_t>(room, 1));
}

struct Connection {
  Socket socket = StatusSockets::NO_SOCKET;
  Steady::time_point accepted;
  Steady::time_point deadline;
  std::string in;
  std::string out;
  std::size_t sent = 0;
  bool answering = false;
  // Answered and shut for writing: what the client still sends is read and dropped until it
  // closes, so that its unread bytes do not turn our close into a reset that may cost it the
  // answer.
  bool draining = false;
  std::size_t held = 0;  // what it counts of the answers held unsent

  bool open() const { return socket != StatusSockets::NO_SOCKET; }
  bool writing() const { return answering && !draining; }
};

}  // namespace

class StatusHttpServer::Impl {
 public:
  Impl(const std::string& host, int port, Limits limits, Handler handler, std::string thread_name)
      : limits_(limits),
        bound_(bound_for(limits.max_connections)),
        handler_(std::move(handler)),
        sockets_(host, port, static_cast<int>(std::min<std::size_t>(bound_, INT_MAX))) {
    thread_ = std::thread([this, name = std::move(thread_name)] {
      common::set_current_thread_name(name);
      run();
    });
  }

  ~Impl() {
    stopping_.store(true);
    sockets_.wake();
    if (thread_.joinable()) thread_.join();
    for (auto& c : connections_) close(c);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  int port() const { return sockets_.port(); }
  std::size_t bound() const { return bound_; }
  std::size_t refused() const { return refused_.load(); }

 private:
  void run() {
    std::vector<StatusSockets::Watch> watched;
    while (!stopping_.load()) {
      const auto now = Steady::now();
      std::erase_if(connections_, [this, now](Connection& c) {
        if (c.open() && c.deadline > now) return false;
        close(c);
        return true;
      });
      watched.clear();
      auto next = Steady::time_point::max();
      for (const auto& c : connections_) {
        watched.push_back({c.socket, c.writing()});
        next = std::min(next, c.deadline);
      }
      int timeout_ms = -1;
      if (next != Steady::time_point::max()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      const StatusSockets::Polled polled = sockets_.poll(watched, timeout_ms);
      if (polled.failure) {
        log::get("movraradioagent").error("The status endpoint stopped: poll failed: {}", *polled.failure);
        return;
      }
      if (polled.woken) return;
      for (std::size_t i = 0; i < watched.size(); ++i) {
        Connection& c = connections_[i];
        if (watched[i].ready && c.open() && (watched[i].failed || !advance(c))) close(c);
      }
      if (polled.acceptable) accept_some();
    }
  }

  void accept_some() {
    std::size_t oldest = 0;  // where the search for a connection to close goes on
    for (int i = 0; i < ACCEPTS_PER_ROUND; ++i) {
      const Socket s = sockets_.accept();
      if (s == StatusSockets::NO_SOCKET) return;
      if (open_ >= bound_ && !close_oldest_waiting(oldest)) {
        ++refused_;
        sockets_.close(s);
        continue;
      }
      Connection c;
      c.socket = s;
      c.accepted = Steady::now();
      c.deadline = c.accepted + std::min(limits_.head_timeout, limits_.idle_timeout);
      ++open_;
      connections_.push_back(std::move(c));
      if (!advance(connections_.back())) close(connections_.back());
    }
  }

  // Closes the oldest open connection from `from` on that is not being written to: one still
  // sending its request, or one that has had its answer; false when there is none.
  // Connections stand in the order they were accepted.
  bool close_oldest_waiting(std::size_t& from) {
    for (; from < connections_.size(); ++from) {
      Connection& c = connections_[from];
      if (c.open() && !c.writing()) {
        close(c);
        ++refused_;
        return true;
      }
    }
    return false;
  }

  // Makes room for `extra` bytes more of answers not yet taken, closing the oldest connections
  // that hold some (not `keep`).
  void limit_output(std::size_t extra, const Connection& keep) {
    for (auto& c : connections_) {
      if (output_held_ + extra <= limits_.max_output) return;
      if (&c != &keep && c.open() && c.held > 0) close(c);
    }
  }

  // Counts `bytes` as what `c` holds of answers not yet taken.
  void hold(Connection& c, std::size_t bytes) {
    output_held_ = output_held_ - c.held + bytes;
    c.held = bytes;
  }

  // Reads, answers and writes as far as the connection goes without waiting; false when it is
  // done with.
  bool advance(Connection& c) {
    char buffer[4096];
    while (!c.answering) {
      const long n = sockets_.read(c.socket, buffer, sizeof buffer);
      if (n <= 0) return n == StatusSockets::WOULD_BLOCK;
      c.in.append(buffer, static_cast<std::size_t>(n));
      if (auto out = answer_for_request(c.in, limits_.max_head, handler_)) {
        c.out = std::move(*out);
        c.answering = true;
        c.deadline = c.accepted + limits_.idle_timeout;
        std::string().swap(c.in);
      }
    }
    if (c.writing()) {
      if (!write_out(c)) return false;
      const std::size_t unsent = c.out.size() - c.sent;
      if (unsent > c.held) limit_output(unsent - c.held, c);
      hold(c, unsent);
      if (c.writing()) return true;
    }
    for (;;) {
      const long n = sockets_.read(c.socket, buffer, sizeof buffer);
      if (n <= 0) return n == StatusSockets::WOULD_BLOCK;
    }
  }

  // Writes what the socket takes of the answer; with all of it written, shuts the socket for
  // writing. False when the connection broke.
  bool write_out(Connection& c) {
    while (c.sent < c.out.size()) {
      const long n = sockets_.write(c.socket, c.out.data() + c.sent, c.out.size() - c.sent);
      if (n <= 0) return n == StatusSockets::WOULD_BLOCK;
      c.sent += static_cast<std::size_t>(n);
    }
    std::string().swap(c.out);
    c.sent = 0;
    sockets_.shut_down(c.socket);
    c.draining = true;
    return true;
  }

  void close(Connection& c) {
    if (!c.open()) return;
    sockets_.close(c.socket);
    c.socket = StatusSockets::NO_SOCKET;
    hold(c, 0);
    std::string().swap(c.out);
    std::string().swap(c.in);
    --open_;
  }

  const Limits limits_;
  const std::size_t bound_;
  const Handler handler_;
  StatusSockets sockets_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> refused_{0};
  // The server thread's: the connections in the order they were accepted (closed ones until the
  // next round), how many are open, and the bytes of answers they hold unsent.
  std::vector<Connection> connections_;
  std::size_t open_ = 0;
  std::size_t output_held_ = 0;
  std::thread thread_;
};

StatusHttpServer::StatusHttpServer(const std::string& host, int port, Limits limits, Handler handler,
                                   const std::string& thread_name)
    : impl_(std::make_unique<Impl>(host, port, limits, std::move(handler), thread_name)) {}

StatusHttpServer::~StatusHttpServer() = default;

int StatusHttpServer::port() const { return impl_->port(); }

std::size_t StatusHttpServer::bound() const { return impl_->bound(); }

std::size_t StatusHttpServer::refused() const { return impl_->refused(); }

}  // namespace mra::agent
