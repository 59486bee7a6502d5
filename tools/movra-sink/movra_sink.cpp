/*
 * Serves a small HTTPS API that records what it receives and misbehaves on request. A request
 * passes a common gate that applies the faults, checks the token, runs the resource's handler and
 * records the outcome in memory and in the log. An optional relay stands in front of the server to
 * lengthen the link, and an optional plain-HTTP server reads and changes the faults while it runs.
 * One mutex guards faults, records, log and the stopping flag; one condition variable wakes both
 * held-back answers and callers waiting for requests.
 */
#include "movra_sink.h"

#include <strings.h>

#include <csignal>
#include <stdexcept>

#include "delay_relay.h"
#include "recording_tls_server.h"

namespace mra::sink {

namespace {

// Route patterns are regular expressions, so the API path has to be escaped: "/api/v1.0" becomes
// "/api/v1\.0", or its dot would match any character.
std::string regex_escape(const std::string& text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (const char c : text) {
    if (special.find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

void answer_json(httplib::Response& res, int status, const common::Json& body) {
  res.status = status;
  res.set_content(common::json_text(body), "application/json");
}

// Takes what lies between the first and the last space: "GET /a%20b HTTP/1.1" has them at 3 and
// 10, which leaves the 6 characters "/a%20b". With fewer than two spaces the fallback is used.
std::string request_target(const std::string& request_line, const std::string& fallback) {
  const auto first = request_line.find(' ');
  const auto last = request_line.rfind(' ');
  if (first == std::string::npos || last == first) return fallback;
  return request_line.substr(first + 1, last - first - 1);
}

// Polls each millisecond, 5000 times at the most, so it gives up after about five seconds.
bool wait_until_running(const httplib::Server& server, std::thread& thread) {
  // httplib has no readiness signal; a stop before it runs would be lost.
  for (int i = 0; i < 5000 && !server.is_running(); ++i) {
    if (!thread.joinable()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return server.is_running();
}

}  // namespace

const char* drop_name(Drop drop) {
  switch (drop) {
    case Drop::close:
      return "close";
    case Drop::reset:
      return "reset";
    case Drop::truncate:
      return "truncate";
    case Drop::none:
      break;
  }
  return "none";
}

// Compares with drop_name(), so the spellings live in one place. A new Drop value has to be added
// to this list as well.
Drop drop_from_name(const std::string& name) {
  for (const Drop d : {Drop::none, Drop::close, Drop::reset, Drop::truncate}) {
    if (name == drop_name(d)) return d;
  }
  throw std::invalid_argument("unknown drop '" + name + "' (none, close, reset, truncate)");
}

// Uses the keys that POST /faults reads, so its output can be edited and posted back.
common::Json Faults::to_json() const {
  common::Json j = common::Json::object();
  j["status"] = status;
  j["retry_after"] = retry_after;
  j["trickle_ms"] = static_cast<std::int64_t>(trickle.count());
  j["delay_ms"] = static_cast<std::int64_t>(delay.count());
  j["refuse"] = refuse;
  j["drop"] = drop_name(drop);
  j["handshake_delay_ms"] = static_cast<std::int64_t>(handshake_delay.count());
  return j;
}

std::string request_log_line(const ReceivedRequest& request) {
  common::Json headers = common::Json::array();
  // An array of pairs rather than an object, which keeps the order and repeated headers.
  for (const auto& [name, value] : request.headers) {
    // The token stays out of files.
    const bool secret = name.size() == 13 && strncasecmp(name.c_str(), "Authorization", 13) == 0;
    headers.push_back(common::Json::array({name, secret ? std::string("<masked>") : value}));
  }
  common::Json line = common::Json::object();
  line["received_at"] = common::time_text(request.received_at);
  line["method"] = request.method;
  line["path"] = request.target;
  line["headers"] = std::move(headers);
  line["body"] = request.body;
  line["status"] = request.status;
  if (request.dropped != Drop::none) line["drop"] = drop_name(request.dropped);
  line["connection"] = request.connection;
  // Stays on one line, as line breaks inside strings are escaped. Non-ASCII text is escaped too,
  // and bytes that are not valid UTF-8 are replaced; by default dump() would throw on such a body.
  return common::Json(line).dump(-1, ' ', true, common::Json::error_handler_t::replace);
}

// Brings the path to one form, with a leading slash and no trailing ones: "api/v1.0/" becomes
// "/api/v1.0".
MovraSink::MovraSink(SinkOptions options, Faults faults) : options_(std::move(options)), faults_(std::move(faults)) {
  while (options_.api_path.size() > 1 && options_.api_path.back() == '/') options_.api_path.pop_back();
  if (options_.api_path.empty() || options_.api_path.front() != '/') options_.api_path.insert(0, "/");
}

MovraSink::~MovraSink() { stop(); }

void MovraSink::start() {
  // A client that gives up mid-answer must not take the process down.
  std::signal(SIGPIPE, SIG_IGN);
  if (!options_.log_path.empty()) {
    log_.open(options_.log_path, std::ios::app);
    if (!log_) throw std::runtime_error("cannot open the request log " + options_.log_path);
  }
  server_ = std::make_unique<RecordingTlsServer>(options_.cert_pem, options_.key_pem);
  // Set before the port is bound, so that the first connection already meets them.
  server_->set_refusing(faults_.refuse);
  server_->set_handshake_delay(faults_.handshake_delay);
  install_routes();
  // Behind a relay, the server itself listens on a port of its own that only the relay uses.
  const bool relayed = options_.rtt.count() > 0;
  // A failed bind ends up as -1 and is reported below. With a relay the requested port is left
  // free here, because the relay is going to listen on it.
  port_ = options_.port == 0 || relayed
              ? server_->bind_to_any_port(options_.host)
              : (server_->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (port_ <= 0) throw std::runtime_error("cannot listen on " + options_.host + ":" + std::to_string(options_.port));
  // listen_after_bind() blocks until the server stops, so it needs a thread of its own.
  server_thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!wait_until_running(*server_, server_thread_)) throw std::runtime_error("the server did not start");
  if (relayed) {
    // The relay gets the server's own port as its target before port_ is overwritten with the one
    // clients use.
    relay_ = std::make_unique<DelayRelay>(options_.host, port_, options_.rtt);
    port_ = relay_->start(options_.port);
  }

  if (options_.control_port) {
    control_ = std::make_unique<httplib::Server>();
    install_control_routes();
    control_port_ = *options_.control_port == 0
                        ? control_->bind_to_any_port(options_.host)
                        : (control_->bind_to_port(options_.host, *options_.control_port) ? *options_.control_port : -1);
    if (control_port_ <= 0) throw std::runtime_error("cannot listen for control requests");
    control_thread_ = std::thread([this] { control_->listen_after_bind(); });
    if (!wait_until_running(*control_, control_thread_)) throw std::runtime_error("the control server did not start");
  }
}

void MovraSink::stop() {
  {
    // Set under the mutex, so that hold_back() cannot miss it between its test and its wait. The
    // checks below let stop() run twice, or after a start() that threw halfway.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (control_) control_->stop();
  if (control_thread_.joinable()) control_thread_.join();
  if (relay_) relay_->stop();
  if (server_) server_->stop();
  if (server_thread_.joinable()) server_thread_.join();
}

void MovraSink::set_faults(const Faults& faults) {
  {
    std::lock_guard lock(mutex_);
    faults_ = faults;
  }
  // These two act before a request exists, so the gate cannot apply them and the server must be
  // told. Before start() there is no server yet, and start() passes them on.
  if (server_) {
    server_->set_refusing(faults.refuse);
    server_->set_handshake_delay(faults.handshake_delay);
  }
}

Faults MovraSink::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

std::vector<ReceivedRequest> MovraSink::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t MovraSink::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Counts from the beginning, not from the call: with 3 requests recorded, waiting for 3 returns at
// once. To wait for the next one, pass request_count() + 1.
bool MovraSink::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

// True when the delay has run its course, false when stop() cut it short. wait_for() returns the
// predicate's value, hence the negation.
bool MovraSink::hold_back(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return true;
  std::unique_lock lock(mutex_);
  return !changed_.wait_for(lock, delay, [this] { return stopping_; });
}

void MovraSink::trickle(httplib::Response& res, std::chrono::milliseconds gap) {
  // Shared, because the provider runs after this function has returned.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  const std::string type = res.get_header_value("Content-Type");
  // set_content_provider() adds the type again itself.
  res.headers.erase("Content-Type");
  res.set_content_provider(body->size(), type,
                           [this, body, gap](size_t offset, size_t, httplib::DataSink& sink) {
                             // Called again with a growing offset until the whole size is sent.
                             // The first byte goes without a wait, so 5 bytes with a gap of 200 ms
                             // take 800 ms. Returning false breaks off the transfer.
                             if (offset > 0 && !hold_back(gap)) return false;
                             sink.write(body->data() + offset, 1);
                             return true;
                           });
}

void MovraSink::record(ReceivedRequest request) {
  std::lock_guard lock(mutex_);
  // Logged under the same mutex as the list, so both have the same order and lines never mix. The
  // flush comes before the notification: whoever wakes finds the line in the file.
  if (log_.is_open()) {
    log_ << request_log_line(request) << '\n';
    log_.flush();
  }
  requests_.push_back(std::move(request));
  changed_.notify_all();
}

void MovraSink::install_routes() {
  using httplib::Request;
  using httplib::Response;
  using Body = std::function<void(const Request&, Response&)>;

  // Every API resource goes through the same gate: delay, injected status, token.
  auto gate = [this](Body body) {
    return [this, body = std::move(body)](const Request& req, Response& res) {
      ReceivedRequest received;
      received.received_at = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
      const RawHead& head = RecordingTlsServer::current_head();
      received.method = req.method;
      received.target = request_target(head.request_line, req.path);
      received.headers = head.headers;
      received.body = req.body;
      received.connection = RecordingTlsServer::current_connection();
      // One copy serves the whole request, so a change made during the delay applies to later
      // requests only.
      const Faults faults = this->faults();
      if (!hold_back(faults.delay)) {
        answer_json(res, 503, {{"error", "the sink is stopping"}});
      } else if (faults.status != 0) {
        answer_json(res, faults.status, {{"error", "injected fault"}});
        if (!faults.retry_after.empty()) res.set_header("Retry-After", faults.retry_after);
      } else if (req.get_header_value("Authorization") != "Bearer " + options_.token) {
        answer_json(res, 401, {{"error", "bad or missing bearer token"}});
      } else {
        body(req, res);
      }
      if (faults.trickle.count() > 0 && !res.body.empty()) trickle(res, faults.trickle);
      // Taken up by the connection once the answer is written; the request was read in full.
      RecordingTlsServer::drop_answer(faults.drop);
      // Any drop gives 0, a truncated answer included, whatever status the handler had set.
      received.status = faults.drop == Drop::none ? res.status : 0;
      received.dropped = faults.drop;
      // Runs before the handler returns, and httplib writes the answer after that, so a client
      // that has its answer finds its request recorded.
      record(std::move(received));
    };
  };

  const std::string root = regex_escape(options_.api_path);
  // The group takes exactly one path segment, which comes back as the provider key.
  server_->Post(root + "/sensors/movraradioagent/([^/]+)/status", gate([this](const Request& req, Response& res) {
    common::Json body;
    try {
      body = common::Json::parse(req.body);
    } catch (const std::exception&) {
      answer_json(res, 400, {{"error", "the body is not JSON"}});
      return;
    }
    // find() is called on an object only. The test below asks for the object first, so the
    // iterator is never read for a body such as [1], which gets a 400.
    const auto key = body.is_object() ? body.find("message_key") : body.end();
    if (!body.is_object() || key == body.end() || !key->is_string() ||
        (*key != "observation" && *key != "heartbeat")) {
      answer_json(res, 400, {{"error", "no known message_key"}});
      return;
    }
    // This request is not recorded yet, hence the 1 added: after 4 recorded requests the sequence
    // is 5. Requests to other resources and refused ones count too.
    answer_json(res, 200, {{"data", {{"provider_key", req.matches[1].str()},
                                     {"message_key", key->get<std::string>()},
                                     {"sequence", request_count() + 1}}}});
  }));
  server_->Get(root + "/user/me", gate([](const Request&, Response& res) {
    answer_json(res, 200, {{"data", {{"username", "movra-sink"}, {"is_active", true}}}});
  }));
  server_->Get(root + "/status", gate([this](const Request&, Response& res) {
    answer_json(res, 200, {{"data", {{"status", "ok"}, {"requests", request_count()}}}});
  }));
}

// These routes bypass the gate: they need no token, are not recorded, and still answer while
// faults are set.
void MovraSink::install_control_routes() {
  control_->Get("/faults", [this](const httplib::Request&, httplib::Response& res) {
    answer_json(res, 200, faults().to_json());
  });
  control_->Post("/faults", [this](const httplib::Request& req, httplib::Response& res) {
    try {
      const common::Json change = common::Json::parse(req.body);
      // Starts from the current faults, so keys left out keep their values: {"status": 503} leaves
      // a delay in place, and {"status": 0} ends the injected status.
      Faults f = faults();
      if (change.contains("status")) f.status = change.at("status").get<int>();
      if (change.contains("retry_after")) f.retry_after = change.at("retry_after").get<std::string>();
      if (change.contains("trickle_ms")) f.trickle = std::chrono::milliseconds(change.at("trickle_ms").get<std::int64_t>());
      if (change.contains("delay_ms")) f.delay = std::chrono::milliseconds(change.at("delay_ms").get<std::int64_t>());
      if (change.contains("refuse")) f.refuse = change.at("refuse").get<bool>();
      if (change.contains("drop")) f.drop = drop_from_name(change.at("drop").get<std::string>());
      if (change.contains("handshake_delay_ms")) {
        f.handshake_delay = std::chrono::milliseconds(change.at("handshake_delay_ms").get<std::int64_t>());
      }
      // Reached only when all values were read. A wrong type or an unknown drop name throws
      // earlier, and then nothing changes, not even the keys already read.
      set_faults(f);
      answer_json(res, 200, f.to_json());
    } catch (const std::exception& e) {
      answer_json(res, 400, {{"error", e.what()}});
    }
  });
}

}  // namespace mra::sink
