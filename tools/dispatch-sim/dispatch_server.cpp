/*
 * Runs a TCP server that simulates radio dispatch, exchanging JSON objects one per line. An accept
 * thread makes a Session per client, whose own thread sends a greeting, cuts the input into lines
 * and passes them through handle_line to handle_call, while a generator thread broadcasts fleet
 * events to logged-in sessions. mutex_ guards the session list, the fleet, the call records and
 * the silent call, and each session's write_mutex keeps its output lines whole. Results are built
 * under mutex_ but sent after it is released, so a slow socket does not block the shared state.
 */
#include "dispatch_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/log.h"
#include "common/thread_name.h"

namespace mra::sim {

namespace {

log::Logger& logger() { return log::get("dispatch-sim"); }

// Used twice: counted_name keeps the counters bounded with it, and handle_call refuses names
// outside it. A new call needs an entry here as well as a branch in handle_call.
const char* const CALLS[] = {"Connect",           "Disconnect",          "Ping",
                             "LoadRegisteredDevicesFromServer", "GetHistory", "GetHistoryAtMoment",
                             "QueryDeviceLocation", "QueryDeviceActivity"};

bool known_call(std::string_view name) {
  return std::find(std::begin(CALLS), std::end(CALLS), name) != std::end(CALLS);
}

// Calls by name for the counters: the client chooses the names, so every unknown one shares
// one entry and the counters stay as many as the calls.
std::string counted_name(const std::string& name) { return known_call(name) ? name : std::string(UNKNOWN_CALL); }

// The high four bits of a byte come first, so 0x3f becomes "3f" and n bytes give 2n characters.
// The digits are lower case, and a client's proof must be too, since same_secret compares the text
// exactly.
std::string hex(const unsigned char* data, std::size_t n) {
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += HEX[data[i] >> 4];
    out += HEX[data[i] & 0xf];
  }
  return out;
}

std::string fresh_nonce() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success; anything else throws, so a nonce is never built from an
  // unfilled buffer.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random bytes for a nonce");
  return hex(bytes, sizeof bytes);
}

// HMAC-SHA256 with the password as the key and the nonce's 32 hex characters, not its 16 raw
// bytes, as the message. A client must compute the same thing to log in; the 32-byte digest comes
// back as 64 characters.
std::string proof_for(const std::string& password, const std::string& nonce) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()),
       reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(), out, &len);
  return hex(out, len);
}

// CRYPTO_memcmp takes a time that does not depend on where the bytes differ. The sizes are
// compared first because it reads a.size() bytes from both strings.
bool same_secret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Shared by sessions_, the session's thread and the snapshots, so it stays alive after leaving the
// list while one of them still uses it. The session thread only shuts its socket down; accept_loop
// or stop() closes fd after joining that thread, so the descriptor number cannot be reused while
// the thread still reads from it.
struct DispatchServer::Session {
  int fd = -1;
  std::string peer;
  // Set before the session thread starts and not changed afterwards. A proof is computed from it,
  // so the proof fits this connection's greeting.
  std::string nonce;
  std::mutex write_mutex;
  std::atomic<bool> logged_in{false};
  // Set as the last step of session_loop, so whoever sees it true can join the thread with hardly
  // any wait.
  std::atomic<bool> finished{false};
  std::thread thread;
};

// rate_ and fleet_ read options_, not the moved-from parameter, so the class must declare options_
// ahead of both.
DispatchServer::DispatchServer(ServerOptions options)
    : options_(std::move(options)), rate_(options_.rate), fleet_(options_.radios, options_.seed, options_.area) {}

DispatchServer::~DispatchServer() { stop(); }

void DispatchServer::start() {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(options_.port);
  if (int rc = getaddrinfo(options_.host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw std::runtime_error("Cannot resolve " + options_.host + ": " + gai_strerror(rc));
  }
  std::string error = "no address";
  // Tries the resolved addresses in order and keeps the first that both binds and listens. If none
  // does, the message below carries the last bind or listen error, or "no address" if there was
  // none.
  for (addrinfo* a = found; a != nullptr && listen_fd_ < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 64) == 0) {
      listen_fd_ = fd;
    } else {
      // The error text is taken before close, which may overwrite errno.
      error = std::generic_category().message(errno);
      ::close(fd);
    }
  }
  freeaddrinfo(found);
  if (listen_fd_ < 0) throw std::runtime_error("Cannot listen on " + options_.host + ":" + service + ": " + error);
  // The port is read back from the socket because a configured port of 0 lets the system choose
  // one; port_ then holds the real number.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (!options_.sent_log.empty()) {
    // Append mode keeps the lines of earlier runs.
    sent_log_.open(options_.sent_log, std::ios::app);
    if (!sent_log_) {
      ::close(listen_fd_);
      // running_ is still false here, so a later stop() would return at once; the socket has to be
      // released before the throw.
      listen_fd_ = -1;
      throw std::runtime_error("Cannot open the sent log " + options_.sent_log);
    }
  }
  // Set before the threads start, because generator_loop ends at once when it finds running_ false
  // and accept_loop turns new clients away.
  running_ = true;
  accept_thread_ = std::thread([this] { accept_loop(); });
  generator_thread_ = std::thread([this] { generator_loop(); });
  logger().info("Serving {} radios on {}:{}", options_.radios, options_.host, port_);
}

void DispatchServer::stop() {
  // The exchange lets one caller through, so an explicit stop() followed by the destructor's does
  // the work once. A server that was not started, or whose start() threw, also returns here.
  if (!running_.exchange(false)) return;
  stop_event_.set();
  {
    // Taking rate_mutex_ keeps the notify from falling between the generator's check of running_
    // and its wait, where it would be lost and the join below would hang.
    std::lock_guard lock(rate_mutex_);
    rate_cv_.notify_all();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The shutdown makes a blocked accept4 return, and accept_loop then finds running_ false. It is
  // joined before the session list is taken, as until then it could still add a session.
  if (accept_thread_.joinable()) accept_thread_.join();
  if (generator_thread_.joinable()) generator_thread_.join();
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  // All sockets are shut down before the first join, so the threads blocked in recv wake together
  // and end side by side.
  for (auto& s : sessions) ::shutdown(s->fd, SHUT_RDWR);
  for (auto& s : sessions) {
    if (s->thread.joinable()) s->thread.join();
    ::close(s->fd);
  }
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void DispatchServer::accept_loop() {
  common::set_current_thread_name("sim-accept");
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (!running_) return;
      // These concern one interrupted call or one lost connection, so the loop goes on. Other
      // errors end it, while sessions already open carry on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      logger().error("accept failed: {}", std::generic_category().message(errno));
      return;
    }
    int one = 1;
    // Replies and events are short lines; without this the kernel could hold one back to merge it
    // with later data.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    // The numeric flags avoid a name lookup, which could delay the next accept. On failure the "?"
    // defaults stay in place.
    getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    auto s = std::make_shared<Session>();
    s->fd = fd;
    s->peer = std::string(host) + ":" + port;
    s->nonce = fresh_nonce();
    std::vector<std::shared_ptr<Session>> done;
    {
      std::lock_guard lock(mutex_);
      // stop() may have begun after accept4 returned. The session is not in the list yet, so its
      // socket is closed here.
      if (!running_) {
        ::close(fd);
        return;
      }
      // Reap sessions that have ended, so a long run does not pile them up.
      auto it = std::stable_partition(sessions_.begin(), sessions_.end(), [](const auto& x) { return !x->finished; });
      done.assign(it, sessions_.end());
      sessions_.erase(it, sessions_.end());
      sessions_.push_back(s);
    }
    // Joined outside mutex_, so other threads can use the shared state meanwhile. Only this thread
    // reaps during a run, and it also assigned each thread member, so that member is set by now.
    for (auto& d : done) {
      d->thread.join();
      ::close(d->fd);
    }
    logger().info("Client {} connected", s->peer);
    // The lambda copies the shared_ptr, so the session lives at least as long as its thread.
    s->thread = std::thread([this, s] { session_loop(s); });
  }
}

// Writes all of the line or returns false. The lock is held over the whole loop because one ::send
// may take only part of the text, and the generator could otherwise put an event in the middle of
// a reply.
bool DispatchServer::send(const std::shared_ptr<Session>& s, const std::string& line) {
  std::lock_guard lock(s->write_mutex);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // process. The shutdown below then ends the session's recv, so its own thread does the
    // cleaning up.
    const ssize_t n = ::send(s->fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::shutdown(s->fd, SHUT_RDWR);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// With a null result the "result" member is left out, so a bare success is just the reply id and
// ok. An error text appears only when ok is false.
void DispatchServer::reply(const std::shared_ptr<Session>& s, std::int64_t id, bool ok, const Json* result,
                           const std::string& error) {
  Json r = Json::object();
  r["reply"] = id;
  r["ok"] = ok;
  if (result) r["result"] = *result;
  if (!ok) r["error"] = error;
  send(s, r.dump() + "\n");
}

void DispatchServer::session_loop(const std::shared_ptr<Session>& s) {
  common::set_current_thread_name("sim-session");
  Json hello = Json::object();
  // The client needs the nonce to compute its proof, so this line must come first. Broadcasts
  // cannot get ahead of it, as they skip sessions that are not logged in.
  hello["hello"] = Json{{"server", options_.server_name}, {"nonce", s->nonce}};
  send(s, hello.dump() + "\n");
  std::string buffer;
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no LF: each byte is scanned once
  std::vector<char> chunk(64 * 1024);
  bool open = true;
  while (open) {
    const ssize_t n = ::recv(s->fd, chunk.data(), chunk.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      // With "ab\ncd" in the buffer, "ab" is handled, start becomes 3, and "cd" stays with scanned
      // at 2. If "e\n" arrives next, the search begins at index 2 and finds the LF at 3.
      const std::size_t lf = buffer.find('\n', std::max(start, scanned));
      if (lf == std::string::npos) break;
      std::string_view line(buffer.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = lf + 1;
      // The limit is checked after the CR is removed, so a line of exactly max_line bytes is
      // accepted with either line ending.
      if (line.size() > options_.max_line || !handle_line(s, line)) {
        open = false;
        break;
      }
    }
    if (start > 0) buffer.erase(0, start);
    scanned = buffer.size();
    // Limits a line whose LF has not come yet, so a client cannot make the buffer grow without
    // end.
    if (buffer.size() > options_.max_line + 1) open = false;  // + 1: a CR may precede the LF
  }
  s->logged_in = false;
  ::shutdown(s->fd, SHUT_RDWR);
  logger().info("Client {} disconnected", s->peer);
  s->finished = true;
}

// Returns false when the session should end. The JSON is parsed without exceptions, so malformed
// text gives a discarded value and closes the connection, as does an id such as 1.0, which is not
// an integer.
bool DispatchServer::handle_line(const std::shared_ptr<Session>& s, std::string_view line) {
  Json msg = Json::parse(line.begin(), line.end(), nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    logger().warning("Client {} sent a line that is not a JSON object; closing", s->peer);
    return false;
  }
  auto id = msg.find("id");
  auto call = msg.find("call");
  auto args = msg.find("args");
  if (id == msg.end() || !id->is_number_integer() || call == msg.end() || !call->is_string() || args == msg.end() ||
      !args->is_array()) {
    logger().warning("Client {} sent something that is not a call; closing", s->peer);
    return false;
  }
  const std::string name = call->get<std::string>();
  {
    std::lock_guard lock(mutex_);
    const std::string counted = counted_name(name);
    auto count = std::find_if(call_counts_.begin(), call_counts_.end(), [&](const auto& c) { return c.first == counted; });
    if (count == call_counts_.end()) {
      call_counts_.emplace_back(counted, 1);
    } else {
      ++count->second;
    }
    // The Connect request carries only a proof, but keep it out of memory dumps all the same.
    Json kept = msg;
    if (name == "Connect" && kept["args"].size() > 1 && kept["args"][1].is_object()) kept["args"][1].erase("Proof");
    auto last = std::find_if(last_requests_.begin(), last_requests_.end(), [&](const auto& c) { return c.first == counted; });
    if (last == last_requests_.end()) {
      last_requests_.emplace_back(counted, std::move(kept));
    } else {
      last->second = std::move(kept);
    }
    // The call is counted and recorded before this check, so calls() and last_request() still see
    // one that gets no answer. The connection stays open, even for a silent Disconnect.
    if (name == silent_call_) return true;
  }
  handle_call(s, id->get<std::int64_t>(), name, *args);
  // A handled Disconnect ends the session whether or not it was logged in: after a login
  // handle_call clears the flag, and before one it answers "Not connected" with the flag already
  // false.
  return !(name == "Disconnect" && s->logged_in == false);
}

void DispatchServer::handle_call(const std::shared_ptr<Session>& s, std::int64_t id, const std::string& name,
                                 const Json& args) {
  if (name == "Connect") {
    // A second Connect is refused but leaves the session logged in and open.
    if (s->logged_in) return reply(s, id, false, nullptr, "Already connected");
    // Any member may be missing or of another kind: it then matches nothing.
    const auto text_of = [&](const char* member) {
      if (args.size() != 3 || !args[1].is_object()) return std::string();
      const auto it = args[1].find(member);
      return it != args[1].end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string user_name = text_of("UserName");
    const std::string proof = text_of("Proof");
    if (refuse_logins_) {
      logger().info("Login of {} from {} refused: logins are off", user_name, s->peer);
      reply(s, id, false, nullptr, "Logins are not accepted now");
      ::shutdown(s->fd, SHUT_RDWR);
      return;
    }
    // Both checks always run, so the time taken does not tell which one failed.
    const bool user_ok = same_secret(user_name, options_.user);
    const bool proof_ok = same_secret(proof, proof_for(options_.password, s->nonce));
    if (!user_ok || !proof_ok) {
      logger().info("Login of {} from {} refused: bad credentials", user_name, s->peer);
      reply(s, id, false, nullptr, "Invalid user name or password");
      ::shutdown(s->fd, SHUT_RDWR);
      return;
    }
    s->logged_in = true;
    ++logins_;
    logger().info("Login of {} from {} accepted", user_name, s->peer);
    return reply(s, id, true, nullptr);
  }
  // Unknown names are refused before the login check, so they get the same answer with or without
  // a login.
  if (!known_call(name)) return reply(s, id, false, nullptr, "Unknown call");
  if (!s->logged_in) return reply(s, id, false, nullptr, "Not connected");
  if (name == "Ping") {
    ++pings_;
    // Pings are counted before this, so pings_ grows even when they go unanswered. Silence takes
    // precedence over fail_pings_.
    if (!answer_pings_) return;
    if (fail_pings_) {
      logger().warning("Ping from {} answered with a failure", s->peer);
      return reply(s, id, false, nullptr, "Ping failed");
    }
    return reply(s, id, true, nullptr);
  }
  if (name == "Disconnect") {
    reply(s, id, true, nullptr);
    s->logged_in = false;
    return;
  }
  if (name == "LoadRegisteredDevicesFromServer") {
    Json devices = Json::array();
    {
      std::lock_guard lock(mutex_);
      // The list is copied into JSON under the lock, because the fleet is shared with the
      // generator and the other sessions.
      for (const auto& r : fleet_.radios()) devices.push_back(fleet_.device_json(r));
    }
    reply(s, id, true, &devices);
    // A client may not know the radios of the events sent before it has this list.
    if (sent_log_.is_open()) {
      Json line = Json::object();
      line["at"] = common::time_text(common::clock().now());
      line["client"] = s->peer;
      line["answered"] = name;
      std::lock_guard lock(sent_log_mutex_);
      sent_log_ << line.dump() << '\n';
      sent_log_.flush();
    }
    return;
  }
  if (name == "GetHistory") {
    std::vector<std::int64_t> ids;
    std::optional<UtcTime> start, end;
    if (args.size() == 7 && args[0].is_array()) {
      for (const auto& i : args[0]) {
        if (i.is_number_integer()) ids.push_back(i.get<std::int64_t>());
      }
      start = Fleet::parse_date(args[1]);
      end = Fleet::parse_date(args[2]);
    }
    // start and end are tested first because args may be empty, and args[0] is read only once they
    // prove its shape. An id that is not an integer fails the size test: [3, "x"] yields one id
    // for two entries. An empty list passes with 0 for both.
    if (!start || !end || ids.size() != args[0].size()) return reply(s, id, false, nullptr, "Bad arguments");
    Json list;
    {
      std::lock_guard lock(mutex_);
      list = fleet_.history_list(ids, *start, *end);
    }
    // The reply only accepts the request; the history itself follows as an event, so the client
    // sees the reply first.
    reply(s, id, true, nullptr);
    Json event = Json::object();
    event["event"] = "HistoryDataReceived";
    event["args"] = Json{{"$type", "HistoryDataReceivedEventArgs"}, {"HistoryList", std::move(list)}};
    send_event(s, event);
    return;
  }
  if (name == "GetHistoryAtMoment") {
    auto moment = args.size() == 1 ? Fleet::parse_date(args[0]) : std::nullopt;
    if (!moment) return reply(s, id, false, nullptr, "Bad arguments");
    Json fixes;
    {
      std::lock_guard lock(mutex_);
      fixes = fleet_.fixes_at(*moment);
    }
    return reply(s, id, true, &fixes);
  }
  if (name == "QueryDeviceLocation" || name == "QueryDeviceActivity") {
    // The id is the second entry of "$ctor"; the first is not looked at. args[1] must be a string
    // because it goes back as Command in the event, while args[2] has to be present but is not
    // read.
    const bool shaped = args.size() == 3 && args[0].is_object() && args[0].contains("$ctor") &&
                        args[0]["$ctor"].is_array() && args[0]["$ctor"].size() == 2 &&
                        args[0]["$ctor"][1].is_number_integer() && args[1].is_string();
    if (!shaped) return reply(s, id, false, nullptr, "Bad arguments");
    const auto device_id = args[0]["$ctor"][1].get<std::int64_t>();
    Json result = Json{{"$type", "WorkflowResult"}};
    {
      std::lock_guard lock(mutex_);
      Radio* r = fleet_.find(device_id);
      // An unknown device still gets an ok reply; the failure shows in the event, as Success false
      // with null Data.
      result["Success"] = r != nullptr;
      if (!r) {
        result["Data"] = nullptr;
      } else if (name == "QueryDeviceLocation") {
        result["Data"] = fleet_.fix_json(*r, common::clock().now(), true);
      } else {
        // Only the lowest bit decides: a state of 5 gives "Active", a state of 4 "Inactive".
        result["Data"] = (r->device_state & 1) != 0 ? "Active" : "Inactive";
      }
    }
    reply(s, id, true, nullptr);
    Json event = Json::object();
    event["event"] = "WorkflowCommandFinished";
    event["args"] = Json{{"$type", "WorkflowCommandFinishedEventArgs"}, {"Command", args[1]}, {"Result", std::move(result)}};
    send_event(s, event);
    return;
  }
}

// Copies the shared pointers under mutex_, so callers can send without holding it and a session
// reaped meanwhile stays valid. It takes mutex_ itself, so callers must have released it.
std::vector<std::shared_ptr<DispatchServer::Session>> DispatchServer::sessions_snapshot(bool logged_in_only) const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Session>> out;
  for (const auto& s : sessions_) {
    if (!s->finished && (!logged_in_only || s->logged_in)) out.push_back(s);
  }
  return out;
}

void DispatchServer::broadcast(const Json& message) {
  const std::string text = message.dump() + "\n";
  for (auto& s : sessions_snapshot(true)) {
    // Only a line that was sent in full is noted, once for each client that got it.
    if (send(s, text)) note_sent(*s, message);
  }
}

void DispatchServer::send_event(const std::shared_ptr<Session>& s, const Json& message) {
  if (send(s, message.dump() + "\n")) note_sent(*s, message);
}

void DispatchServer::note_sent(const Session& s, const Json& message) {
  if (!sent_log_.is_open()) return;
  // The radio and the fix time of each position: what an observation made of it carries, so
  // that a run can match what arrived at Movra against what was sent.
  Json line = Json::object();
  line["at"] = common::time_text(common::clock().now());
  line["client"] = s.peer;
  line["event"] = message.value("event", "");
  const Json* args = message.contains("args") ? &message["args"] : nullptr;
  if (args != nullptr && args->is_object() && args->contains("GPSData") && (*args)["GPSData"].is_array()) {
    Json fixes = Json::array();
    for (const auto& fix : (*args)["GPSData"]) {
      Json noted = Json::object();
      // The -1 stands in for a missing DeviceID. A device the fleet does not find is noted without
      // a radio_id, and a missing or unreadable date as an empty time.
      const auto device_id = fix.value("DeviceID", std::int64_t{-1});
      noted["device_id"] = device_id;
      {
        std::lock_guard lock(mutex_);
        if (const Radio* r = fleet_.find(device_id)) noted["radio_id"] = r->radio_id;
      }
      const auto when = fix.contains("InfoDateUtc") ? Fleet::parse_date(fix["InfoDateUtc"]) : std::nullopt;
      noted["time"] = when ? common::time_text(*when) : std::string();
      fixes.push_back(std::move(noted));
    }
    line["fixes"] = std::move(fixes);
  }
  // Taken after mutex_ has been released for each fix, so the two locks are not nested here. It
  // keeps lines from the generator and the session threads apart.
  std::lock_guard lock(sent_log_mutex_);
  sent_log_ << line.dump() << '\n';
  // Flushed line by line: a run reads it after the simulator was stopped, perhaps by a kill.
  sent_log_.flush();
}

// Sends the text as given, without checking that it is JSON, and notes nothing in the sent log.
void DispatchServer::broadcast_line(const std::string& line) {
  const std::string text = line + "\n";
  for (auto& s : sessions_snapshot(true)) send(s, text);
}

void DispatchServer::flood(std::size_t count) {
  // The clients are chosen once, so one that logs in during the flood gets none of it.
  auto targets = sessions_snapshot(true);
  const auto now = common::clock().now();
  // Lines go out in chunks of about 64 KiB: the simulator should not be what limits a benchmark.
  std::string chunk;
  for (std::size_t i = 0; i < count; ++i) {
    {
      // Locked anew for each event, so other threads can reach the fleet during a long flood.
      std::lock_guard lock(mutex_);
      chunk += fleet_.location_event(i, now).dump();
    }
    chunk += '\n';
    // The second condition sends the last chunk, which is usually smaller than 64 KiB.
    if (chunk.size() >= 64 * 1024 || i + 1 == count) {
      for (auto& s : targets) send(s, chunk);
      chunk.clear();
    }
  }
}

// Includes clients that have not logged in. The listening socket is untouched, so clients can
// connect again, and each session thread ends by itself when its recv returns.
void DispatchServer::drop_connections() {
  for (auto& s : sessions_snapshot(false)) ::shutdown(s->fd, SHUT_RDWR);
}

void DispatchServer::set_silent_call(const std::string& name) {
  std::lock_guard lock(mutex_);
  silent_call_ = name;
}

void DispatchServer::set_rate(double events_per_second) {
  std::lock_guard lock(rate_mutex_);
  rate_ = events_per_second;
  // Wakes a generator parked at rate 0. One that is waiting out an interval uses the new rate
  // after that interval.
  rate_cv_.notify_all();
}

int DispatchServer::logged_in_clients() const { return static_cast<int>(sessions_snapshot(true).size()); }

// Unknown calls are stored under UNKNOWN_CALL, so asking for a client's own unknown name gives 0.
std::uint64_t DispatchServer::calls(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [n, c] : call_counts_) {
    if (n == name) return c;
  }
  return 0;
}

// Adds the entries of both lists, so one Connect and one Ping give 4. With 8 known names and one
// shared entry, the sum stays at 18 or below.
std::size_t DispatchServer::call_names() const {
  std::lock_guard lock(mutex_);
  return call_counts_.size() + last_requests_.size();
}

// Gives a JSON null when the call has not been seen. A Connect comes back without its Proof.
Json DispatchServer::last_request(const std::string& name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [n, r] : last_requests_) {
    if (n == name) return r;
  }
  return nullptr;
}

void DispatchServer::generator_loop() {
  common::set_current_thread_name("sim-fleet");
  while (running_) {
    const double rate = rate_;
    if (rate <= 0) {
      // A rate of 0 parks the generator without a timed wait.
      std::unique_lock lock(rate_mutex_);
      rate_cv_.wait(lock, [&] { return !running_ || rate_ > 0; });
      continue;
    }
    // A rate of 4 gives a wait of 0.25 s before each event. The time spent building and sending
    // comes on top, so the real rate is somewhat lower.
    const auto interval = std::chrono::duration_cast<common::Duration>(std::chrono::duration<double>(1.0 / rate));
    // Waiting on the stop event rather than sleeping lets stop() end a long interval early.
    if (stop_event_.wait(interval)) return;
    Json message;
    {
      std::lock_guard lock(mutex_);
      message = options_.positions_only ? fleet_.random_location_event(common::clock().now())
                                        : fleet_.next_event(common::clock().now());
    }
    broadcast(message);
  }
}

}  // namespace mra::sim
