// Sockets the POSIX way: a non-blocking connect polled together with an eventfd that aborts it.
#include "tcp_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "sdk/runtime/errors.h"

namespace mra::sdk::client {

using namespace std::chrono;

namespace {

// The portable errno category gives the text, so no shared strerror buffer is involved and any
// thread may call it.
std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

// Starts with a count of 0, so the handle is not readable until trigger() adds to it. If eventfd
// fails, the handle is -1, which the destructor skips and poll ignores.
ConnectAbort::ConnectAbort() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ConnectAbort::~ConnectAbort() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// Each call adds 1 to the eventfd's count, and an eventfd takes exactly eight bytes, hence the
// 64-bit integer. connect() polls the handle but never reads it, so the count stays above 0 and
// later connects see the abort too.
void ConnectAbort::trigger() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

// Tries the resolved addresses in order until one connects or the abort fires. `last_error`
// carries the latest failure to the exception at the end, and the address list is freed before
// that throw.
TcpStream TcpStream::connect(const std::string& host, int port, milliseconds timeout, const ConnectAbort& abort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw ConnectionError("Cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  std::string last_error = "no address";
  int fd = -1;
  bool aborted = false;
  for (addrinfo* a = found; a != nullptr && fd < 0 && !aborted; a = a->ai_next) {
    // Non-blocking from birth, so that connect returns at once with EINPROGRESS and the waiting
    // happens in poll, where the abort handle can be watched as well.
    const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) {
      last_error = errno_text(errno);
      continue;
    }
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (rc != 0 && err == EINPROGRESS) {
      pollfd p[2] = {{s, POLLOUT, 0}, {static_cast<int>(abort.handle()), POLLIN, 0}};
      // A signal cuts the wait short without the connection being made: wait again for what
      // is left of the time.
      const auto deadline = steady_clock::now() + timeout;
      for (;;) {
        // Rounded up, because 0.4 ms cut down to 0 would end the wait early; 1 is passed instead.
        // The floor of zero matters since a negative timeout makes poll wait without limit.
        const auto left = std::max(milliseconds::zero(), ceil<milliseconds>(deadline - steady_clock::now()));
        rc = ::poll(p, 2, static_cast<int>(left.count()));
        if (rc >= 0 || errno != EINTR) break;
      }
      // Tested first, so an abort wins even when the socket became ready in the same poll. The -1
      // in `err` means that `last_error` is already set and must not be replaced by an errno text.
      if (rc > 0 && p[1].revents != 0) {
        aborted = true;
        err = -1;
        last_error = "disconnect requested";
      } else if (rc == 0) {
        err = -1;
        last_error = "timed out";
      } else if (rc < 0) {
        err = errno;
      } else {
        // Writable only means that the attempt is over. SO_ERROR tells how: 0 when connected,
        // otherwise the errno of the failure.
        socklen_t len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      if (err > 0) last_error = errno_text(err);
      ::close(s);
      continue;
    }
    ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd = s;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw ConnectionError("Cannot connect to " + host + ":" + service + ": " + last_error);
  // The stream takes ownership of the descriptor and closes it in its destructor.
  return TcpStream(fd);
}

std::ptrdiff_t TcpStream::send_some(const char* data, std::size_t size, std::string& why) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // ends the process by default. The count may be less than `size`; the caller sends the rest.
    const ssize_t n = ::send(static_cast<int>(socket_), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = errno_text(errno);
    return n;
  }
}

std::ptrdiff_t TcpStream::receive_some(char* data, std::size_t size, std::string& why) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket_), data, size, 0);
    // An interrupted call has moved no bytes, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = errno_text(errno);
    return n;
  }
}

void TcpStream::shutdown() {
  if (is_open()) ::shutdown(static_cast<int>(socket_), SHUT_RDWR);
}

void TcpStream::close() {
  if (!is_open()) return;
  ::close(static_cast<int>(socket_));
  // Marks the stream closed, so that a second close(), or the destructor, does not close a number
  // the system may have given to another file.
  socket_ = INVALID;
}

}  // namespace mra::sdk::client
