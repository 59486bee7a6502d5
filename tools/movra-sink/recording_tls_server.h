#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

#include "answer_drop.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mra::sink {

// The request line and header lines exactly as they arrived, in order.
struct RawHead {
  std::string request_line;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An HTTPS server on cpp-httplib's routing that terminates TLS itself so it can keep the raw
// request head: httplib's own header map is sorted by name, and the order matters here. A
// connection serves one request after another, as a real HTTPS service does, until the client
// closes it, it idles for KEEP_ALIVE_IDLE, an answer is dropped, or the server refuses or stops.
class RecordingTlsServer : public httplib::Server {
 public:
  static constexpr std::chrono::seconds KEEP_ALIVE_IDLE{5};
  // Connections served at once: more than the 64 a client may keep open.
  static constexpr std::size_t WORKERS = 128;

  RecordingTlsServer(const std::string& cert_pem, const std::string& key_pem);
  ~RecordingTlsServer() override;
  RecordingTlsServer(const RecordingTlsServer&) = delete;
  RecordingTlsServer& operator=(const RecordingTlsServer&) = delete;

  // While on, every new connection is closed at once, before the TLS handshake: to a client
  // the service looks down.
  void set_refusing(bool on) { refusing_.store(on); }
  bool refusing() const { return refusing_.load(); }

  // Holds the TLS handshake of every new connection back that long (real time).
  void set_handshake_delay(std::chrono::milliseconds delay) { handshake_delay_ms_.store(delay.count()); }

  // Inside a handler: the head of the request being handled.
  static const RawHead& current_head();
  // Inside a handler: the number of the connection the request came on, from 1.
  static std::uint64_t current_connection();
  // Inside a handler: what becomes of the answer to the request being handled.
  static void drop_answer(Drop drop);

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Whether another request follows on a kept connection; false once it idled, closed or the
  // server refuses or stops.
  bool next_request_comes(SSL* ssl, socket_t sock) const;

  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> refusing_{false};
  std::atomic<std::chrono::milliseconds::rep> handshake_delay_ms_{0};
  std::atomic<std::uint64_t> connections_{0};
};

}  // namespace mra::sink
