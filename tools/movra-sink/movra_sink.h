#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "answer_drop.h"
#include "common/json_text.h"
#include "common/time_text.h"

namespace httplib {
class Server;
struct Response;
}

namespace mra::sink {

class DelayRelay;
class RecordingTlsServer;

struct SinkOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::string api_path = "/api/v1.0";
  std::string token;
  std::string cert_pem;
  std::string key_pem;
  std::string log_path;            // JSON lines of the requests; empty: none
  std::optional<int> control_port;  // plain-HTTP fault control on `host`; 0: a free port
  // A round trip the link to the sink seems to take (DelayRelay); 0: none.
  std::chrono::milliseconds rtt{0};
};

// The name of a drop in the control JSON and on the command line, and back; throws
// std::invalid_argument for an unknown name.
const char* drop_name(Drop drop);
Drop drop_from_name(const std::string& name);

// Misbehaviour on demand. `status` other than 0 answers every API request with it, with a
// Retry-After header when `retry_after` is not empty (seconds or an HTTP date); `trickle`
// other than 0 sends every answer's body one byte at a time, that long apart; `delay`
// holds every answer back that long; `refuse` closes new connections before TLS; `drop`
// loses or cuts the answer (the request is recorded all the same); `handshake_delay` holds the TLS handshake of every connection
// back that long.
struct Faults {
  int status = 0;
  std::chrono::milliseconds delay{0};
  bool refuse = false;
  Drop drop = Drop::none;
  std::chrono::milliseconds handshake_delay{0};
  std::string retry_after{};
  std::chrono::milliseconds trickle{0};

  common::Json to_json() const;
};

// One request that reached a handler.
struct ReceivedRequest {
  common::UtcTime received_at{};
  std::string method;
  std::string target;  // as sent, percent-encoding kept
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;             // what the sink answered; 0 when the answer was dropped
  Drop dropped = Drop::none;  // what the faults did to the answer
  std::uint64_t connection = 0;  // the number of the connection it came on, from 1
};

// A local stand-in for the Movra REST API: HTTPS, bearer token, the three resources the
// agent uses, a JSON-lines request log and fault injection. It lives outside the agent, so
// its delays are real time.
class MovraSink {
 public:
  explicit MovraSink(SinkOptions options, Faults faults = {});
  ~MovraSink();
  MovraSink(const MovraSink&) = delete;
  MovraSink& operator=(const MovraSink&) = delete;

  // Binds and starts serving; throws std::runtime_error when a port cannot be bound.
  void start();
  // Ends pending delays, stops both listeners and joins their threads. Idempotent.
  void stop();

  int port() const { return port_; }
  int control_port() const { return control_port_; }
  const SinkOptions& options() const { return options_; }

  void set_faults(const Faults& faults);
  Faults faults() const;

  std::vector<ReceivedRequest> requests() const;
  size_t request_count() const;
  // Blocks in real time until `n` requests were handled; false after `limit`.
  bool wait_for_requests(size_t n, std::chrono::milliseconds limit) const;

 private:
  void install_routes();
  void install_control_routes();
  bool hold_back(std::chrono::milliseconds delay);
  // Makes `res` send its body one byte at a time, `gap` apart.
  void trickle(httplib::Response& res, std::chrono::milliseconds gap);
  void record(ReceivedRequest request);

  SinkOptions options_;
  std::unique_ptr<RecordingTlsServer> server_;
  std::unique_ptr<DelayRelay> relay_;
  std::unique_ptr<httplib::Server> control_;
  std::thread server_thread_;
  std::thread control_thread_;
  int port_ = 0;
  int control_port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Faults faults_;
  bool stopping_ = false;
  std::vector<ReceivedRequest> requests_;
  std::ofstream log_;
};

// The JSON-lines form of one request, with the bearer token masked; "drop" only when the
// answer was dropped.
std::string request_log_line(const ReceivedRequest& request);

}  // namespace mra::sink
