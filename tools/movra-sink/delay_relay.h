#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace mra::sink {

// A TCP relay in front of a local port that makes the link look long: every chunk is passed
// on half a round trip after it arrived, in each direction, and a new connection's first
// chunk one round trip later still, as the TCP handshake of a real long link costs it. TLS
// passes through untouched. Real time: it stands for a network, outside any program's clock.
class DelayRelay {
 public:
  DelayRelay(std::string host, int target_port, std::chrono::milliseconds round_trip);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  // Listens on host:port (0: a free port) with a backlog of 64 and starts relaying; returns
  // the port. Throws std::runtime_error when it cannot listen.
  int start(int port);
  // Closes the listener and every relayed connection, and joins their threads. Idempotent.
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void relay(const std::shared_ptr<Connection>& connection);
  // Joins the threads of connections that have ended.
  void reap();

  const std::string host_;
  const int target_port_;
  const std::chrono::milliseconds round_trip_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Connection>> connections_;
};

}  // namespace mra::sink
