/*
 * Carries out the connection on POSIX sockets: the constructor connects and sets the receive
 * limit, send() and receive() use the descriptor kept in socket_, and the destructor closes it.
 */
#include "loopback_connection.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mra::testing {

namespace {

int fd_of(std::uintptr_t s) { return static_cast<int>(s); }

}  // namespace

LoopbackConnection::LoopbackConnection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socket_ = static_cast<std::uintptr_t>(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::generic_category().message(errno);
  // A receive that runs past this limit ends with EAGAIN, which receive() hands on as -1 with its
  // text.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

LoopbackConnection::~LoopbackConnection() { ::close(fd_of(socket_)); }

void LoopbackConnection::send(const std::string& text) {
  // MSG_NOSIGNAL turns a write to a closed peer into a failed expectation instead of a SIGPIPE
  // that ends the program.
  EXPECT_EQ(::send(fd_of(socket_), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

long LoopbackConnection::receive(char* buffer, std::size_t size, std::string& failure) {
  const ssize_t n = ::recv(fd_of(socket_), buffer, size, 0);
  if (n >= 0) return static_cast<long>(n);
  if (errno == ECONNRESET) return 0;
  failure = std::generic_category().message(errno);
  return -1;
}

}  // namespace mra::testing
