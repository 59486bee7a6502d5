#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mra::testing {

// A blocking TCP connection to 127.0.0.1, the same on every system; a receive waits at most
// 5 s, and a failure to connect or send fails the current test.
class LoopbackConnection {
 public:
  explicit LoopbackConnection(int port);
  ~LoopbackConnection();
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  void send(const std::string& text);
  // Everything the server sends until it closes (a reset counts as a close); fails the test
  // when it does not close within 5 s.
  std::string read_until_closed();

 private:
  // Bytes received; 0 once the server has closed or reset the connection; -1 with the reason
  // in `failure`.
  long receive(char* buffer, std::size_t size, std::string& failure);

  std::uintptr_t socket_;
};

}  // namespace mra::testing
