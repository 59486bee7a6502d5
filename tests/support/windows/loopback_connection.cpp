/*
 * Carries out the connection on Winsock: the constructor starts Winsock, connects and sets the
 * receive limit, and later calls use the handle kept in socket_. Errors are read with
 * WSAGetLastError, since Winsock does not report them in errno.
 */
#include "loopback_connection.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

namespace mra::testing {

namespace {

SOCKET socket_of(std::uintptr_t s) { return static_cast<SOCKET>(s); }

std::string wsa_text(int e) { return std::system_category().message(e); }

// Winsock for the test program's life; it is counted, so every connection may ask for it.
void start_winsock() {
  // A static local is set up once, even when threads race here, and keeps the result for later
  // calls.
  static const int started = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  // ASSERT_EQ returns from this function only, which must be void for it; the constructor goes on.
  ASSERT_EQ(started, 0) << wsa_text(started);
}

}  // namespace

LoopbackConnection::LoopbackConnection(int port) {
  start_winsock();
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  socket_ = static_cast<std::uintptr_t>(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << wsa_text(::WSAGetLastError());
  // Winsock takes this limit as a DWORD of milliseconds, not as a timeval.
  const DWORD limit_ms = 5000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
}

LoopbackConnection::~LoopbackConnection() { ::closesocket(socket_of(socket_)); }

void LoopbackConnection::send(const std::string& text) {
  EXPECT_EQ(::send(socket_of(socket_), text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()))
      << wsa_text(::WSAGetLastError());
}

long LoopbackConnection::receive(char* buffer, std::size_t size, std::string& failure) {
  const int n = ::recv(socket_of(socket_), buffer, static_cast<int>(size), 0);
  if (n != SOCKET_ERROR) return n;
  const int e = ::WSAGetLastError();
  if (e == WSAECONNRESET || e == WSAECONNABORTED) return 0;
  failure = wsa_text(e);
  return -1;
}

}  // namespace mra::testing
