/*
 * Runs a small line-based JSON server on a thread of its own, so that a client can be tested over
 * a real socket. accept_loop() takes one connection at a time and serve() reads its calls, records
 * each one, and replies with what answer() picks: a test's handler or a built-in default. Tests
 * act from other threads, scripting replies, sending events and waiting for calls. mutex_ guards
 * the shared state and write_mutex_ keeps lines whole; where both are needed, mutex_ is taken
 * first.
 */
#include "scripted_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <stdexcept>

#include "common/clock.h"

namespace mra::testing {

ScriptedServer::ScriptedServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname below reads back which it was.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
    ::close(listen_fd_);
    // The destructor does not run when a constructor throws, so the socket has to be closed by
    // hand first.
    throw std::runtime_error("bind or listen failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses listen_fd_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    // Set under the lock so that a connection accepted at this moment is either seen here and shut
    // down, or sees stopping_ and is closed by the loop.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Shutting the sockets down is what wakes the thread from accept4 or recv. A handler that is
  // still blocking must be released before this, or the join waits for it.
  acceptor_.join();
  ::close(listen_fd_);
}

void ScriptedServer::set_devices(Json devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void ScriptedServer::set_refuse_login(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_login_ = refuse;
}

void ScriptedServer::on_call(const std::string& name, std::function<Reply(const Json&)> handler) {
  std::lock_guard lock(mutex_);
  handlers_.emplace_back(name, std::move(handler));
}

void ScriptedServer::send_event(const std::string& name, Json args) {
  const Json line = {{"event", name}, {"args", std::move(args)}};
  // Held while writing, so the connection cannot be closed (and its number reused) meanwhile.
  std::lock_guard lock(mutex_);
  if (conn_fd_ < 0) throw std::runtime_error("no connection to send an event on");
  write_line(conn_fd_, line.dump());
}

std::vector<ScriptedServer::Call> ScriptedServer::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ScriptedServer::Call> ScriptedServer::calls_named(const std::string& name) const {
  std::vector<Call> out;
  for (auto& c : calls()) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

std::vector<std::string> ScriptedServer::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool ScriptedServer::wait_for_calls(const std::string& name, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts calls since the server started, not since this wait began: after one "Connect", waiting
  // for the next takes a count of 2.
  return common::clock().wait_for(lock, cv_, limit, [&] {
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.name == name ? 1 : 0;
    return n >= count;
  });
}

void ScriptedServer::accept_loop() {
  while (true) {
    // While serve() runs nothing is accepted, so another client waits in the listen queue until
    // the current connection ends.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      conn_fd_ = fd;
    }
    serve(fd);
    {
      std::lock_guard lock(mutex_);
      // Cleared before the close, so send_event() cannot pick up a number that is no longer this
      // connection.
      if (conn_fd_ == fd) conn_fd_ = -1;
    }
    std::lock_guard write(write_mutex_);
    ::close(fd);
  }
}

void ScriptedServer::write_line(int fd, const std::string& line) {
  std::lock_guard lock(write_mutex_);
  std::string data = line + "\n";
  std::size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a gone
    // client into an error return instead of a SIGPIPE that would end the test process.
    const auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

ScriptedServer::Reply ScriptedServer::answer(const std::string& name, const Json& args) {
  std::function<Reply(const Json&)> handler;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [n, h] : handlers_) {
      // No break: the last handler registered for a name wins, so a test can override an earlier
      // one.
      if (n == name) handler = h;
    }
    if (!handler) {
      if (name == "Connect" && refuse_login_) return Reply{false, nullptr, "Bad credentials"};
      if (name == "LoadRegisteredDevicesFromServer") return Reply{true, devices_, {}};
      if (name == "GetHistoryAtMoment") return Reply{true, Json::array(), {}};
      return Reply{};
    }
  }
  // Called on a copy after the lock is released, so the handler may block or use the server's own
  // methods.
  return handler(args);
}

void ScriptedServer::serve(int fd) {
  write_line(fd, R"({"hello": {"server": "scripted", "nonce": "0123456789abcdef0123456789abcdef"}})");
  std::string buffer;
  char chunk[4096];
  while (true) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    // TCP keeps no line boundaries. From "a\nb" this handles "a" and leaves "b" in the buffer
    // until the rest arrives.
    while ((end = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      // With exceptions off, bad JSON gives a discarded value, which is not an object and is
      // skipped without a reply.
      const Json msg = Json::parse(line, nullptr, false);
      if (!msg.is_object() || !msg.contains("call")) continue;
      const std::string name = msg["call"].get<std::string>();
      const Json args = msg.value("args", Json::array());
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        // Recorded before the reply is worked out, so a test can see the call while its handler
        // holds the reply back.
        calls_.push_back({name, args});
      }
      cv_.notify_all();
      const Reply reply = answer(name, args);
      Json out = {{"reply", msg["id"]}, {"ok", reply.ok}};
      if (!reply.ok) out["error"] = reply.error;
      if (reply.ok && !reply.result.is_null()) out["result"] = reply.result;
      write_line(fd, out.dump());
      // The reply goes out first, then the server ends the connection.
      if (name == "Disconnect") {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }
}

}  // namespace mra::testing
