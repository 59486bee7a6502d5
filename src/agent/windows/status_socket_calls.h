#pragma once

// The socket calls of agent/status_sockets.cpp on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace mra::agent::socket_calls {

using Native = SOCKET;
inline constexpr Native INVALID = INVALID_SOCKET;
using AddressLength = int;
using PollEntry = WSAPOLLFD;
inline constexpr short READABLE = POLLRDNORM;
inline constexpr short WRITABLE = POLLWRNORM;
inline constexpr short BROKEN = POLLERR | POLLNVAL;

inline std::string error_text(int e) { return std::system_category().message(e); }
inline std::string resolve_error_text(int rc) { return error_text(rc); }
inline int last_error() { return ::WSAGetLastError(); }
inline bool would_block(int e) { return e == WSAEWOULDBLOCK; }

// Winsock is counted per user: each server holds it for its own life.
class SystemUse {
 public:
  SystemUse() {
    WSADATA data{};
    if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
      throw std::runtime_error("cannot start Winsock: " + error_text(rc));
    }
  }
  ~SystemUse() { ::WSACleanup(); }
  SystemUse(const SystemUse&) = delete;
  SystemUse& operator=(const SystemUse&) = delete;
};

inline Native open_stream(const addrinfo& a) {
  return ::WSASocketW(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

// No other process may bind the same port over ours and take half the scrapes: on Windows
// SO_REUSEADDR would allow exactly that, so the exclusive use is asked instead.
inline void keep_port_to_self(Native s) {
  BOOL yes = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

inline void make_nonblocking(Native s) {
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
}

inline void close_native(Native s) { ::closesocket(s); }

// What is ready. Negative: failed.
inline int poll(PollEntry* entries, std::size_t count, int timeout_ms) {
  return ::WSAPoll(entries, static_cast<ULONG>(count), timeout_ms);
}

inline Native accept_one(Native listener) {
  const SOCKET s = ::accept(listener, nullptr, nullptr);
  if (s != INVALID_SOCKET) make_nonblocking(s);
  return s;
}

// Negative when nothing was moved.
inline long receive(Native s, char* buffer, std::size_t size) {
  return ::recv(s, buffer, static_cast<int>(size), 0);
}
inline long transmit(Native s, const char* data, std::size_t size) {
  return ::send(s, data, static_cast<int>(size), 0);
}

inline void shut_writes(Native s) { ::shutdown(s, SD_SEND); }

// Windows sets no limit on a process's sockets short of its memory.
inline std::optional<std::size_t> open_file_budget() { return std::nullopt; }

// A datagram socket on loopback that wakes a poll when it sends to itself: WSAPoll takes
// sockets only, no pipe.
class Waker {
 public:
  Waker() {
    socket_ = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket_ == INVALID_SOCKET) throw std::runtime_error("cannot make the wake socket: " + error_text(last_error()));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = last_error();
      ::closesocket(socket_);
      throw std::runtime_error("cannot make the wake socket: " + error_text(e));
    }
    make_nonblocking(socket_);
  }
  ~Waker() { ::closesocket(socket_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  Native watched() const { return socket_; }
  void wake() const {
    const char byte = 1;
    ::send(socket_, &byte, 1, 0);
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

}  // namespace mra::agent::socket_calls
