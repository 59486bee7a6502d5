// Sockets through Winsock: a connect waits on its own event and on the abort event at once.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include "tcp_stream.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "sdk/runtime/errors.h"

namespace mra::sdk::client {

using namespace std::chrono;

namespace {

std::string winsock_text(int err) { return std::system_category().message(err); }

// Winsock is started once per process and never cleaned up: a reader may still be ending
// while the process exits.
void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    if (const int rc = ::WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
      throw ConnectionError("Cannot start Winsock: " + winsock_text(rc));
    }
  });
}

SOCKET as_socket(std::intptr_t s) { return static_cast<SOCKET>(s); }

// Connects `s` to `address`: 0, or the Winsock error, or -1 with `why` set (timed out,
// aborted). Leaves the socket blocking again.
int connect_one(SOCKET s, const addrinfo& address, milliseconds timeout, HANDLE abort, std::string& why,
                bool& aborted) {
  WSAEVENT connected = ::WSACreateEvent();
  if (connected == WSA_INVALID_EVENT) return ::WSAGetLastError();
  int err = 0;
  // Makes the socket non-blocking and signals `connected` when the connect is through or failed.
  if (::WSAEventSelect(s, connected, FD_CONNECT) != 0) {
    err = ::WSAGetLastError();
  } else if (::connect(s, address.ai_addr, static_cast<int>(address.ai_addrlen)) != 0 &&
             (err = ::WSAGetLastError()) == WSAEWOULDBLOCK) {
    err = 0;
    const HANDLE waits[2] = {connected, abort};
    const DWORD waited = ::WaitForMultipleObjects(2, waits, FALSE, static_cast<DWORD>(timeout.count()));
    if (waited == WAIT_OBJECT_0 + 1) {
      aborted = true;
      why = "disconnect requested";
      err = -1;
    } else if (waited == WAIT_TIMEOUT) {
      why = "timed out";
      err = -1;
    } else if (waited != WAIT_OBJECT_0) {
      err = static_cast<int>(::GetLastError());
    } else {
      WSANETWORKEVENTS events{};
      if (::WSAEnumNetworkEvents(s, connected, &events) != 0) {
        err = ::WSAGetLastError();
      } else if ((events.lNetworkEvents & FD_CONNECT) != 0) {
        err = events.iErrorCode[FD_CONNECT_BIT];
      }
    }
  }
  ::WSAEventSelect(s, nullptr, 0);
  u_long blocking = 0;
  ::ioctlsocket(s, FIONBIO, &blocking);
  ::WSACloseEvent(connected);
  return err;
}

}  // namespace

ConnectAbort::ConnectAbort()
    : handle_(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

ConnectAbort::~ConnectAbort() {
  if (handle_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

void ConnectAbort::trigger() {
  if (handle_ != 0) ::SetEvent(reinterpret_cast<HANDLE>(handle_));
}

TcpStream TcpStream::connect(const std::string& host, int port, milliseconds timeout, const ConnectAbort& abort) {
  start_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw ConnectionError("Cannot resolve " + host + ": " + winsock_text(rc));
  }
  std::string last_error = "no address";
  SOCKET connected = INVALID_SOCKET;
  bool aborted = false;
  for (addrinfo* a = found; a != nullptr && connected == INVALID_SOCKET && !aborted; a = a->ai_next) {
    // Not inherited by child processes, as SOCK_CLOEXEC on POSIX.
    const SOCKET s = ::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last_error = winsock_text(::WSAGetLastError());
      continue;
    }
    const int err = connect_one(s, *a, timeout, reinterpret_cast<HANDLE>(abort.handle()), last_error, aborted);
    if (err != 0) {
      if (err > 0) last_error = winsock_text(err);
      ::closesocket(s);
      continue;
    }
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    connected = s;
  }
  ::freeaddrinfo(found);
  if (connected == INVALID_SOCKET) {
    throw ConnectionError("Cannot connect to " + host + ":" + service + ": " + last_error);
  }
  return TcpStream(static_cast<std::intptr_t>(connected));
}

std::ptrdiff_t TcpStream::send_some(const char* data, std::size_t size, std::string& why) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1U << 30));
  const int n = ::send(as_socket(socket_), data, chunk, 0);
  if (n == SOCKET_ERROR) {
    why = winsock_text(::WSAGetLastError());
    return -1;
  }
  return n;
}

std::ptrdiff_t TcpStream::receive_some(char* data, std::size_t size, std::string& why) {
  const int chunk = static_cast<int>(std::min<std::size_t>(size, 1U << 30));
  const int n = ::recv(as_socket(socket_), data, chunk, 0);
  if (n == SOCKET_ERROR) {
    const int err = ::WSAGetLastError();
    // A shutdown from another thread shows as one of these rather than as an end of stream.
    if (err == WSAESHUTDOWN || err == WSAEINTR || err == WSA_OPERATION_ABORTED) return 0;
    why = winsock_text(err);
    return -1;
  }
  return n;
}

void TcpStream::shutdown() {
  if (!is_open()) return;
  ::shutdown(as_socket(socket_), SD_BOTH);
  // Unlike on POSIX, a shutdown does not end a recv that another thread is blocked in while the
  // peer stays silent (a server that never greets): the read would hold its thread, and the
  // connect that joins it, for good. Cancelling the socket's pending I/O ends it.
  ::CancelIoEx(reinterpret_cast<HANDLE>(as_socket(socket_)), nullptr);
}

void TcpStream::close() {
  if (!is_open()) return;
  ::closesocket(as_socket(socket_));
  socket_ = INVALID;
}

}  // namespace mra::sdk::client
