#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// What the dispatch client needs of the system's sockets: a TCP connect that another thread can
// cut short, blocking reads and writes, and a shutdown that wakes a blocked read. A file of
// posix/ or windows/ implements it, chosen by the build.
namespace mra::sdk::client {

// Ends a connect in progress from another thread.
class ConnectAbort {
 public:
  ConnectAbort();
  ~ConnectAbort();
  ConnectAbort(const ConnectAbort&) = delete;
  ConnectAbort& operator=(const ConnectAbort&) = delete;

  // Safe from any thread, any number of times; a connect that starts afterwards ends at once.
  void trigger();
  // The system's handle to wait on (an eventfd, or an event object).
  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_;
};

// A connected TCP stream with Nagle's algorithm off.
class TcpStream {
 public:
  TcpStream() = default;
  ~TcpStream() { close(); }
  TcpStream(TcpStream&& other) noexcept : socket_(other.socket_) { other.socket_ = INVALID; }
  TcpStream& operator=(TcpStream&& other) noexcept {
    if (this != &other) {
      close();
      socket_ = other.socket_;
      other.socket_ = INVALID;
    }
    return *this;
  }
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  // The first address of `host` that accepts within `timeout` (real time: the system does the
  // waiting). Throws ConnectionError naming host, port and the last reason; "disconnect
  // requested" as soon as `abort` is triggered.
  static TcpStream connect(const std::string& host, int port, std::chrono::milliseconds timeout,
                           const ConnectAbort& abort);

  // Writes some of the bytes: how many, or -1 with the reason in `why`.
  std::ptrdiff_t send_some(const char* data, std::size_t size, std::string& why);
  // Reads what has arrived, waiting for at least one byte: how many, 0 once the peer closed
  // (or shutdown() was called), -1 with the reason in `why`.
  std::ptrdiff_t receive_some(char* data, std::size_t size, std::string& why);
  // Ends both directions; a read blocked on another thread returns. The socket stays open
  // until close(), so that no other file can take its number meanwhile.
  void shutdown();
  void close();
  bool is_open() const { return socket_ != INVALID; }

 private:
  static constexpr std::intptr_t INVALID = -1;
  explicit TcpStream(std::intptr_t socket) : socket_(socket) {}
  std::intptr_t socket_ = INVALID;
};

}  // namespace mra::sdk::client
