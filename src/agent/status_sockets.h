#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mra::agent {

// What the status endpoint's server needs of the system's sockets, in one small interface: a
// file of posix/ or windows/ implements it, chosen by the build. Every socket is non-blocking.
// One thread polls, accepts, reads, writes and closes; wake() may come from any thread.
class StatusSockets {
 public:
  // A socket as a number: a file descriptor, or a Winsock SOCKET.
  using Socket = std::uintptr_t;
  static constexpr Socket NO_SOCKET = ~Socket{0};
  // What read() and write() return when they move no byte.
  static constexpr long WOULD_BLOCK = -1;
  static constexpr long FAILED = -2;

  // A connection to watch, and after poll() what it is ready for.
  struct Watch {
    Socket socket = NO_SOCKET;
    bool want_write = false;
    bool ready = false;   // it may be read (or written, when that is wanted) without blocking
    bool failed = false;  // the system reports it broken
  };
  struct Polled {
    bool woken = false;
    bool acceptable = false;
    std::optional<std::string> failure;  // why the poll itself failed
  };

  // Listens on `host` (a name or an address; IPv6 without brackets) and `port` (0: a free one),
  // with room for `backlog` connections not yet accepted (the system may cap it). Throws
  // std::runtime_error with the system's reason when it cannot.
  StatusSockets(const std::string& host, int port, int backlog);
  ~StatusSockets();
  StatusSockets(const StatusSockets&) = delete;
  StatusSockets& operator=(const StatusSockets&) = delete;

  int port() const;

  // How many sockets this process may hold open, after raising its own limit as far as the
  // system lets it; nothing when the system sets no such limit.
  static std::optional<std::size_t> open_file_budget();

  // Ends the current or next poll() with `woken`.
  void wake();
  // Waits until the listener, the wake or one of `watched` is ready, or `timeout_ms` has
  // passed (-1: no limit).
  Polled poll(std::vector<Watch>& watched, int timeout_ms);
  // A waiting connection, or NO_SOCKET when none waits.
  Socket accept();
  // Bytes moved; 0 from read(): the peer has closed; else WOULD_BLOCK or FAILED.
  long read(Socket s, char* buffer, std::size_t size);
  long write(Socket s, const char* data, std::size_t size);
  // Ends our side's writing; the peer reads the end of the stream.
  void shut_down(Socket s);
  void close(Socket s);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mra::agent
