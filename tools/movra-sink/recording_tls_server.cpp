/*
 * Runs TLS on the sockets httplib accepts and feeds the decrypted bytes to httplib's request
 * processing, keeping a copy of each request head. process_and_close_socket carries a connection
 * from handshake to close: it loops over process_request, with a RecordingStream as transport and
 * next_request_comes deciding whether to go on. Thread-local variables link the stream, the loop
 * and the handlers, which works because one worker thread runs all three for a connection. A
 * handler's drop_answer makes the stream hold the answer back, and the loop then ends the
 * connection in the chosen way.
 */
#include "recording_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

namespace mra::sink {

namespace {

// Replaced when the next request starts on this thread, so a handler that needs the head for
// longer must copy it. Another thread sees its own, unrelated value.
thread_local RawHead current;
thread_local Drop current_drop = Drop::none;
thread_local std::uint64_t current_connection_number = 0;
constexpr int IO_TIMEOUT_MS = 10000;
constexpr size_t MAX_HEAD = 64 * 1024;

RawHead parse_head(const std::string& raw) {
  RawHead head;
  const auto end = raw.find("\r\n\r\n");
  const std::string block = raw.substr(0, end);
  size_t pos = 0;
  bool first = true;
  // For "GET / HTTP/1.1\r\nHost: a" the block is 23 long: the lines end at 14 and 23, pos becomes
  // 16 and then 25, which stops the loop. An empty block still gets one pass and gives an empty
  // request line.
  while (pos <= block.size()) {
    auto eol = block.find("\r\n", pos);
    if (eol == std::string::npos) eol = block.size();
    const std::string line = block.substr(pos, eol - pos);
    pos = eol + 2;
    if (first) {
      head.request_line = line;
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    const auto start = value.find_first_not_of(" \t");
    // Only leading blanks go; trailing ones stay in the recorded value. Repeated names stay
    // separate entries.
    value = start == std::string::npos ? std::string() : value.substr(start);
    head.headers.emplace_back(line.substr(0, colon), value);
  }
  return head;
}

void peer_address(socket_t sock, bool local, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = local ? getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                       : getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  // On failure the caller's ip and port keep their old values.
  if (rc != 0) return;
  char buf[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// httplib's stream over our TLS session; keeps the bytes of the request head.
class RecordingStream final : public httplib::Stream {
 public:
  RecordingStream(SSL* ssl, socket_t sock) : ssl_(ssl), sock_(sock) {}

  // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone could wait the
  // full timeout for data that is here.
  bool is_readable() const override { return SSL_pending(ssl_) > 0 || wait(POLLIN); }
  bool is_writable() const override { return wait(POLLOUT); }
  ssize_t read(char* ptr, size_t size) override {
    const int n = SSL_read(ssl_, ptr, static_cast<int>(size));
    if (n <= 0) return -1;
    if (!head_done_) {
      raw_.append(ptr, static_cast<size_t>(n));
      // The search covers all of raw_ because the blank line can be split between two reads. Past
      // 64 KiB without one, what has arrived is parsed as it is, which bounds the copy.
      if (raw_.find("\r\n\r\n") != std::string::npos || raw_.size() > MAX_HEAD) {
        head_done_ = true;
        current = parse_head(raw_);
      }
    }
    return n;
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (current_drop != Drop::none) {
      // Kept back: the connection decides at its end what, if anything, goes out.
      held_.append(ptr, size);
      // Reporting the full size lets httplib finish the request as if the answer had gone out.
      return static_cast<ssize_t>(size);
    }
    const int n = SSL_write(ssl_, ptr, static_cast<int>(size));
    return n <= 0 ? -1 : n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { peer_address(sock_, false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { peer_address(sock_, true, ip, port); }
  socket_t socket() const override { return sock_; }
  const std::string& held() const { return held_; }
  // The next request on the connection has a head of its own.
  void next_request() {
    // held_ is not cleared: the connection loop ends after the first dropped answer, so it holds
    // one answer at most.
    raw_.clear();
    head_done_ = false;
  }

 private:
  bool wait(short events) const {
    pollfd p{sock_, events, 0};
    // A hang-up or socket error also counts as ready; the read or write that follows then reports
    // it.
    return ::poll(&p, 1, IO_TIMEOUT_MS) > 0;
  }
  SSL* ssl_;
  socket_t sock_;
  std::string raw_;
  std::string held_;
  bool head_done_ = false;
};

// The answer's head and the first half of its body: fewer bytes than its Content-Length.
std::string cut_short(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return answer.substr(0, answer.size() / 2);
  const size_t body_start = end + 4;
  // With a 100-byte head and an 11-byte body this keeps 100 + 5 = 105 bytes.
  return answer.substr(0, body_start + (answer.size() - body_start) / 2);
}

}  // namespace

RecordingTlsServer::RecordingTlsServer(const std::string& cert_pem, const std::string& key_pem) {
  // httplib owns the pool and deletes it. A kept connection occupies its worker until it ends,
  // idle time included.
  new_task_queue = [] { return new httplib::ThreadPool(WORKERS); };
  set_keep_alive_timeout(KEEP_ALIVE_IDLE.count());
  // The connection's end is this server's own choice (next_request_comes), not a count.
  set_keep_alive_max_count(std::numeric_limits<int>::max());
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr) throw std::runtime_error("cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // The BIO reads the caller's string in place, without a copy. Only the first certificate in the
  // text is loaded.
  BIO* cert_bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(key_bio);
  // The context takes its own references to both, so they are freed below on success and failure
  // alike. The last check needs certificate and key already set.
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx_, key) == 1 && SSL_CTX_check_private_key(ctx_) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    // The destructor does not run when a constructor throws, so the context is freed here.
    SSL_CTX_free(ctx_);
    throw std::runtime_error("the server certificate or key cannot be used");
  }
}

RecordingTlsServer::~RecordingTlsServer() { SSL_CTX_free(ctx_); }

const RawHead& RecordingTlsServer::current_head() { return current; }

void RecordingTlsServer::drop_answer(Drop drop) { current_drop = drop; }

std::uint64_t RecordingTlsServer::current_connection() { return current_connection_number; }

bool RecordingTlsServer::next_request_comes(SSL* ssl, socket_t sock) const {
  using Steady = std::chrono::steady_clock;
  const auto until = Steady::now() + KEEP_ALIVE_IDLE;
  while (is_running() && !refusing_.load() && Steady::now() < until) {
    if (SSL_pending(ssl) > 0) return true;
    pollfd p{sock, POLLIN, 0};
    // In slices, so that a stop or a refusal ends an idle connection soon.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0) return false;
    // Also true when the peer has closed; process_request then fails to read a request and the
    // loop ends.
    if (ready > 0) return true;
  }
  return false;
}

bool RecordingTlsServer::process_and_close_socket(socket_t sock) {
  if (refusing_.load()) {
    ::close(sock);
    return false;
  }
  // Bounds the blocking SSL calls at 10 seconds each wait; without it a silent client could hold a
  // worker in the handshake indefinitely.
  timeval tv{IO_TIMEOUT_MS / 1000, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (const auto delay = handshake_delay_ms_.load(); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // Answers go out in several writes; Nagle's algorithm would hold each later one back
  // until the client acknowledged the first.
  const int no_delay = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  bool ok = false;
  bool reset = false;
  SSL* ssl = SSL_new(ctx_);
  if (ssl != nullptr && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1) {
    // Counted only after a successful handshake, so refused and failed connections use up no
    // number.
    current_connection_number = ++connections_;
    RecordingStream stream(ssl, sock);
    Drop drop = Drop::none;
    for (bool more = true; more;) {
      current = RawHead{};
      // Cleared for each request, since the worker thread keeps its thread-locals from one request
      // and connection to the next.
      current_drop = Drop::none;
      stream.next_request();
      bool connection_closed = false;
      ok = process_request(stream, false, connection_closed, [](httplib::Request&) {});
      drop = std::exchange(current_drop, Drop::none);
      // next_request_comes stands last because it can block for the whole idle time, which must
      // not delay the end of a dropped or closed connection.
      more = ok && !connection_closed && drop == Drop::none && next_request_comes(ssl, sock);
    }
    switch (drop) {
      case Drop::reset:
        // No close_notify and no FIN: the peer sees the connection reset.
        reset = true;
        break;
      case Drop::truncate: {
        const std::string part = cut_short(stream.held());
        // The close_notify after the partial answer makes the TLS stream end in order, so only the
        // length shows that bytes are lacking.
        SSL_write(ssl, part.data(), static_cast<int>(part.size()));
        SSL_shutdown(ssl);
        break;
      }
      // For Drop::close the held answer is discarded: the client gets an orderly TLS end and no
      // answer.
      case Drop::close:
      case Drop::none:
        SSL_shutdown(ssl);
        break;
    }
  }
  // OpenSSL's error queue belongs to the thread, so leftovers would pass to the next connection on
  // this worker.
  ERR_clear_error();
  SSL_free(ssl);
  if (reset) {
    // Lingering with a zero timeout makes close send a reset. The shutdown in the other branch
    // would send a FIN first.
    const linger abort_on_close{1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  } else {
    ::shutdown(sock, SHUT_RDWR);
  }
  ::close(sock);
  return ok;
}

}  // namespace mra::sink
