#include "dispatch_client.h"

#include <openssl/hmac.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <system_error>

#include "sdk/runtime/errors.h"
#include "sdk/runtime/host_services.h"
#include "sdk/runtime/object.h"
#include "sdk/runtime/registry.h"
#include "server_line.h"
#include "tcp_stream.h"

namespace mra::sdk::client {

using Json = wire::Json;
using namespace std::chrono;

namespace {

constexpr HostLogger diag() { return HostLogger("NS.Enterprise.ClientAPI"); }

// At most `limit` characters of a text that came from the server, for a log line.
std::string excerpt(std::string_view text, std::size_t limit = 200) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, limit)) + "...";
}

std::string text_member(const Value& obj, const char* member) {
  if (!obj.has(member)) return "";
  const Value v = obj.get(member);
  return v.is_null() ? std::string() : v.text();
}

}  // namespace

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out, &len);
  static const char* const HEX = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < len; ++i) {
    text += HEX[out[i] >> 4];
    text += HEX[out[i] & 0xf];
  }
  return text;
}

struct DispatchClient::Dispatcher {
  explicit Dispatcher(EventSink s, std::size_t cap) : sink(std::move(s)), capacity(cap) {}
  struct Item {
    std::string name;
    Value args;
    std::uint64_t link = 0;  // the connection a server event came on; 0 for the client's own
  };
  EventSink sink;
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable has_work;
  std::condition_variable has_space;
  std::condition_variable idle;  // a handler returned
  std::deque<Item> queue;
  bool stop = false;
  bool in_handler = false;
  // Server events of connections up to this number are no longer raised: their owner asked
  // for the end of the link.
  std::uint64_t discarded_link = 0;
  std::size_t dropped = 0;  // events dropped since the queue last went over its bound
  std::thread::id thread_id;

  // The client's own events (ConnectionChanged): never held back, never dropped.
  void post(std::string name, Value args) {
    bool was_empty = false;
    {
      std::lock_guard lock(mutex);
      was_empty = queue.empty();
      queue.push_back({std::move(name), std::move(args), 0});
    }
    // The dispatch thread only sleeps on an empty queue.
    if (was_empty) has_work.notify_one();
  }

  // A server event from the reader. While no reply is awaited, a full queue holds the reader
  // back, and TCP's flow control slows the server down. While a reply is awaited the reader
  // must read on, or the reply would wait behind the events (and a handler waiting for the
  // caller would never be released): the queue then takes up to twice its bound, and events
  // past that are dropped and counted. Returns false when the dispatcher stopped.
  bool post_event(std::string name, Value args, std::uint64_t link, const std::atomic<int>& awaited,
                  const std::atomic<bool>& ended) {
    bool was_empty = false;
    std::size_t first_drop_at = 0, recovered_after = 0;
    {
      std::unique_lock lock(mutex);
      has_space.wait(lock, [&] { return stop || queue.size() < capacity || awaited > 0 || ended; });
      if (stop) return false;
      if (link <= discarded_link) return true;
      if (queue.size() >= 2 * capacity) {
        if (dropped++ == 0) first_drop_at = queue.size();
      } else {
        if (dropped > 0 && queue.size() < capacity) {
          recovered_after = dropped;
          dropped = 0;
        }
        was_empty = queue.empty();
        queue.push_back({std::move(name), std::move(args), link});
      }
    }
    if (first_drop_at > 0) {
      diag().warning("The event queue holds {} events while a reply is awaited; dropping events until it drains",
                     first_drop_at);
    }
    if (recovered_after > 0) diag().warning("{} events were dropped while the event queue was full", recovered_after);
    if (was_empty) has_work.notify_one();
    return true;
  }

  void run() {
    host::name_thread("ns-dispatch");
    std::deque<Item> batch;
    std::unique_lock lock(mutex);
    for (;;) {
      has_work.wait(lock, [&] { return stop || !queue.empty(); });
      if (stop) return;
      // Takes everything queued at once: the reader is not held up event by event.
      batch.swap(queue);
      has_space.notify_all();
      while (!batch.empty() && !stop) {
        Item item = std::move(batch.front());
        batch.pop_front();
        if (item.link != 0 && item.link <= discarded_link) continue;
        in_handler = true;
        lock.unlock();
        try {
          sink(item.name, item.args);
        } catch (...) {
          diag().exception(std::current_exception(), "Handler of the event {} failed", item.name);
        }
        item = Item{};
        lock.lock();
        in_handler = false;
        idle.notify_all();
      }
      if (stop) return;
    }
  }
};

struct DispatchClient::Connection {
  TcpStream stream;
  std::string peer;
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  std::atomic<bool> ended_flag{false};  // `ended`, readable without the mutex
  std::string end_reason;
  bool greeted = false;
  std::string nonce;
  bool started = false;
  bool disconnecting = false;  // Disconnect was asked for: however the link ends now, it was asked for
  std::atomic<int> awaited{0};  // calls waiting for their reply
  std::uint64_t number = 0;     // connections of one client are numbered 1, 2, ...
  std::int64_t next_id = 1;
  struct Pending {
    bool done = false;
    bool ok = false;
    Json result;
    std::string error;
  };
  std::map<std::int64_t, std::shared_ptr<Pending>> pending;
  SteadyClockTime last_send{};  // steady: a step of the wall clock must not hold pings back
  std::mutex write_mutex;
  std::thread reader;
  std::thread keepalive;
};

// A connect in progress, as disconnect() on another thread finds it: the TCP connect polls
// `abort` too, and once the socket is connected, ending `conn` wakes the greeting and login
// waits and the reader.
struct DispatchClient::Attempt {
  ConnectAbort abort;
  bool aborted = false;               // under attempt_mutex_
  std::shared_ptr<Connection> conn;   // under attempt_mutex_; until the login is through
};

void DispatchClient::abort_attempt() {
  std::lock_guard lock(attempt_mutex_);
  if (!attempt_) return;
  attempt_->aborted = true;
  attempt_->abort.trigger();
  // Under attempt_mutex_: the connecting thread takes it before it closes the socket.
  if (attempt_->conn) end(attempt_->conn, "disconnect requested");
}

DispatchClient::DispatchClient(EventSink sink, ClientLimits limits)
    : limits_(limits), dispatcher_(std::make_shared<Dispatcher>(std::move(sink), limits.max_queued_events)) {
  auto d = dispatcher_;
  dispatch_thread_ = std::thread([d] { d->run(); });
  std::lock_guard lock(d->mutex);
  d->thread_id = dispatch_thread_.get_id();
}

DispatchClient::~DispatchClient() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(lifecycle_mutex_);
    {
      std::lock_guard c(conn_mutex_);
      conn = std::move(conn_);
    }
    if (conn) {
      end(conn, "client closed");
      reap(conn);
    }
  }
  {
    std::lock_guard lock(dispatcher_->mutex);
    dispatcher_->stop = true;
  }
  dispatcher_->has_work.notify_all();
  dispatcher_->has_space.notify_all();
  if (std::this_thread::get_id() == dispatch_thread_.get_id()) {
    // The last reference went away inside a handler: this thread cannot join itself. It only
    // touches the shared dispatcher state from here on and ends when the handler returns.
    dispatch_thread_.detach();
  } else {
    dispatch_thread_.join();
  }
}

bool DispatchClient::is_started() const {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(conn_mutex_);
    conn = conn_;
  }
  if (!conn) return false;
  std::lock_guard lock(conn->mutex);
  return conn->started && !conn->ended;
}

void DispatchClient::post_connection_changed(int status, const std::string& reason) {
  auto obj = Object::make(registry().class_for_wire("ConnectionArgs"));
  if (auto object_type = registry().find_enum_by_name("ObjectType")) {
    if (auto member = object_type->find("ConnectionArgs")) obj->set("ObjectType", *member);
  }
  obj->set("Reason", reason);
  obj->set("Status", status);
  dispatcher_->post("ConnectionChanged", obj);
}

void DispatchClient::send_line(const std::shared_ptr<Connection>& conn, const std::string& line) {
  // Called with write_mutex held.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    std::string why;
    const std::ptrdiff_t n = conn->stream.send_some(p, left, why);
    if (n <= 0) {
      if (n == 0) why = "closed";
      end(conn, "connection error: " + why);
      throw ConnectionError("Sending to the server failed: " + why);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  std::lock_guard lock(conn->mutex);
  conn->last_send = host::steady_now();
  conn->cv.notify_all();
}

void DispatchClient::end(const std::shared_ptr<Connection>& conn, const std::string& reason) {
  bool was_started = false;
  {
    std::lock_guard lock(conn->mutex);
    if (conn->ended) return;
    conn->ended = true;
    conn->ended_flag = true;
    conn->end_reason = conn->disconnecting ? std::string("disconnect requested") : reason;
    was_started = conn->started;
    conn->started = false;
  }
  conn->cv.notify_all();
  // Wakes the reader out of recv(); the descriptor is closed only when the threads are joined.
  conn->stream.shutdown();
  { std::lock_guard lock(dispatcher_->mutex); }  // a reader between its check and its wait gets the wake-up
  dispatcher_->has_space.notify_all();
  if (was_started) {
    diag().info("Connection to {} ended: {}", conn->peer, conn->end_reason);
    post_connection_changed(0, conn->end_reason);
  }
}

void DispatchClient::reap(const std::shared_ptr<Connection>& conn) {
  if (conn->reader.joinable()) conn->reader.join();
  if (conn->keepalive.joinable()) conn->keepalive.join();
  conn->stream.close();
}

void DispatchClient::connect(const Value& params, const Value& user, const Value& flags) {
  // Published before the lifecycle lock is taken: a disconnect() that comes meanwhile finds it.
  const auto attempt = std::make_shared<Attempt>();
  {
    std::lock_guard lock(attempt_mutex_);
    attempt_ = attempt;
  }
  struct Unpublish {
    DispatchClient& client;
    const std::shared_ptr<Attempt>& attempt;
    ~Unpublish() {
      std::lock_guard lock(client.attempt_mutex_);
      if (client.attempt_ == attempt) client.attempt_.reset();
    }
  } unpublish{*this, attempt};
  // Whether a disconnect() ended the attempt; from here on it ends the connection its own way.
  const auto detach = [&] {
    std::lock_guard lock(attempt_mutex_);
    attempt->conn.reset();
    return attempt->aborted;
  };
  std::lock_guard lifecycle(lifecycle_mutex_);
  {
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lock(conn_mutex_);
      old = conn_;
    }
    if (old) {
      {
        std::lock_guard lock(old->mutex);
        if (old->started && !old->ended) throw SdkError("The client is already connected");
      }
      end(old, "client closed");
      reap(old);
      std::lock_guard lock(conn_mutex_);
      conn_.reset();
    }
  }
  if (params.kind() != Value::Kind::Object || user.kind() != Value::Kind::Object) {
    throw ArgumentError("Connect(NetworkConnectionParam, UserInfo, ClientInitFlags): null argument");
  }
  const Value host = params.has("Host") ? params.get("Host") : Value();
  const Value port = params.has("Port") ? params.get("Port") : Value();
  if (host.kind() != Value::Kind::Text || host.as_text().empty() || port.kind() != Value::Kind::Integer) {
    throw ConnectionError("Connect: the connection parameters lack a host or a port");
  }
  const std::string password = [&] {
    auto p = user.as_object()->hidden("Password");
    return p && !p->is_null() ? p->text() : std::string();
  }();

  auto conn = std::make_shared<Connection>();
  conn->peer = host.as_text() + ":" + std::to_string(port.as_int());
  if (detach()) throw ConnectionError("Cannot connect to " + conn->peer + ": disconnect requested");
  conn->stream = TcpStream::connect(host.as_text(), static_cast<int>(port.as_int()), limits_.connect_timeout, attempt->abort);
  conn->number = ++connections_;
  conn->last_send = host::steady_now();
  conn->reader = std::thread([this, conn] { reader_loop(conn); });
  {
    std::lock_guard lock(conn_mutex_);
    conn_ = conn;
  }
  auto fail = [&](const std::string& reason) {
    detach();
    end(conn, reason);
    reap(conn);
    std::lock_guard lock(conn_mutex_);
    if (conn_ == conn) conn_.reset();
  };
  bool aborted = false;
  {
    std::lock_guard lock(attempt_mutex_);
    attempt->conn = conn;
    aborted = attempt->aborted;
  }
  if (aborted) {
    fail("disconnect requested");
    throw ConnectionError("Cannot connect to " + conn->peer + ": disconnect requested");
  }

  std::string nonce;
  {
    std::unique_lock lock(conn->mutex);
    const bool greeted = host::wait_for(lock, conn->cv, duration_cast<microseconds>(limits_.greeting_timeout),
                                        [&] { return conn->greeted || conn->ended; });
    if (!conn->greeted) {
      const std::string why = greeted || conn->ended ? conn->end_reason : std::string("greeting timeout");
      lock.unlock();
      fail(why);
      throw ConnectionError("No greeting from the dispatch server at " + conn->peer + ": " + why);
    }
    nonce = conn->nonce;
  }

  Json user_json = Json::object();
  user_json["$type"] = "UserInfo";
  user_json["UserName"] = text_member(user, "UserName");
  user_json["Proof"] = hmac_sha256_hex(password, nonce);
  Json args = Json::array({wire::to_wire(params), std::move(user_json), wire::to_wire(flags)});
  try {
    call_on(conn, "Connect", args, limits_.greeting_timeout, "login timeout");
  } catch (const RemoteError& refused) {
    diag().warning("The dispatch server at {} refused the login: {}", conn->peer, refused.what());
    fail("login refused");
    return;
  } catch (const std::exception& e) {
    fail(std::string("connect failed: ") + e.what());
    throw;
  }
  if (detach()) {
    fail("disconnect requested");
    throw ConnectionError("The connection to " + conn->peer + " ended: disconnect requested");
  }
  {
    std::lock_guard lock(conn->mutex);
    if (conn->ended) {
      // Ended between the reply and here; nothing came up.
      throw ConnectionError("The connection to " + conn->peer + " ended: " + conn->end_reason);
    }
    conn->started = true;
  }
  conn->keepalive = std::thread([this, conn] { keepalive_loop(conn); });
  diag().info("Connected to {}", conn->peer);
  post_connection_changed(1, "connected");
}

void DispatchClient::disconnect() {
  // A connect in progress holds the lifecycle lock: it is ended first, so that it lets go.
  abort_attempt();
  std::lock_guard lifecycle(lifecycle_mutex_);
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(conn_mutex_);
    conn = conn_;
  }
  if (!conn) return;
  bool live = false;
  {
    std::lock_guard lock(conn->mutex);
    live = conn->started && !conn->ended;
    conn->disconnecting = true;
  }
  // The owner asked for the end: events of this link not raised yet are not raised any more,
  // and a handler that is running finishes while the link is still up, so that a call it makes
  // does not fail with "Not connected" because of the stop.
  {
    std::unique_lock lock(dispatcher_->mutex);
    dispatcher_->discarded_link = std::max(dispatcher_->discarded_link, conn->number);
    if (std::this_thread::get_id() != dispatcher_->thread_id) {
      // Bounded: a handler stuck on something else must not hold the stop up for ever.
      host::wait_for(lock, dispatcher_->idle, duration_cast<microseconds>(limits_.reply_timeout),
                     [&] { return !dispatcher_->in_handler; });
    }
  }
  dispatcher_->has_space.notify_all();
  {
    std::lock_guard lock(conn_mutex_);
    if (conn_ == conn) conn_.reset();
  }
  if (live) {
    try {
      call_on(conn, "Disconnect", Json::array(), limits_.reply_timeout, "reply timeout");
    } catch (const SdkError& e) {
      diag().debug("Disconnect call failed: {}", e.what());
    }
  }
  end(conn, "disconnect requested");
  reap(conn);
}

Json DispatchClient::call(const std::string& name, const Json& args) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(conn_mutex_);
    conn = conn_;
  }
  if (!conn) throw ConnectionError("Not connected");
  {
    std::lock_guard lock(conn->mutex);
    if (!conn->started || conn->ended) throw ConnectionError("Not connected");
  }
  return call_on(conn, name, args, limits_.reply_timeout, "reply timeout");
}

Json DispatchClient::call_on(const std::shared_ptr<Connection>& conn, const std::string& name, const Json& args,
                             milliseconds timeout, const std::string& timeout_reason) {
  auto pending = std::make_shared<Connection::Pending>();
  // The request's text apart from its id, made before any lock is taken.
  const std::string head = R"({"id": )";
  const std::string tail = R"(, "call": )" + Json(name).dump() + R"(, "args": )" + args.dump() + "}\n";
  std::int64_t id = 0;
  {
    // Ids go on the wire in increasing order: numbering and sending under one lock.
    std::lock_guard write(conn->write_mutex);
    std::string line;
    {
      std::lock_guard lock(conn->mutex);
      if (conn->ended) throw ConnectionError("The connection ended: " + conn->end_reason);
      line = head + std::to_string(conn->next_id) + tail;
      // Refused here, not by the server closing the link: the id is not used up.
      if (line.size() - 1 > limits_.max_send_line) {
        throw ArgumentError(name + ": the request is longer than the server takes (" +
                            std::to_string(limits_.max_send_line) + " bytes)");
      }
      id = conn->next_id++;
      conn->pending.emplace(id, pending);
      ++conn->awaited;
    }
    // A reader held back by a full event queue reads on: the reply may be behind those events.
    { std::lock_guard d(dispatcher_->mutex); }
    dispatcher_->has_space.notify_all();
    send_line(conn, line);
  }
  struct Awaited {
    std::atomic<int>& count;
    ~Awaited() { --count; }
  } awaited{conn->awaited};
  std::unique_lock lock(conn->mutex);
  host::wait_for(lock, conn->cv, duration_cast<microseconds>(timeout),
                 [&] { return pending->done || conn->ended; });
  conn->pending.erase(id);
  if (!pending->done) {
    if (conn->ended) throw ConnectionError(name + ": the connection ended: " + conn->end_reason);
    lock.unlock();
    end(conn, timeout_reason);
    throw ConnectionError(name + ": no reply from the dispatch server in time");
  }
  if (!pending->ok) throw RemoteError(pending->error);
  return std::move(pending->result);
}

namespace {
// What a connection's read buffer may keep between lines.
constexpr std::size_t KEPT_BUFFER = 1024 * 1024;
}  // namespace

void DispatchClient::reader_loop(const std::shared_ptr<Connection>& conn) {
  host::name_thread("ns-reader");
  // A line may be tens of megabytes (a large fleet's device list) arriving in many reads: each
  // byte is scanned for the end of line once, and only the unread rest is moved down.
  std::string buffer;
  std::size_t scanned = 0;  // bytes of `buffer` known to hold no LF
  std::vector<char> chunk(256 * 1024);
  for (;;) {
    std::string why;
    const std::ptrdiff_t n = conn->stream.receive_some(chunk.data(), chunk.size(), why);
    if (n == 0) {
      end(conn, "closed by the server");
      return;
    }
    if (n < 0) {
      end(conn, "connection error: " + why);
      return;
    }
    buffer.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const std::size_t lf = buffer.find('\n', std::max(start, scanned));
      if (lf == std::string::npos) break;
      std::string_view line(buffer.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      start = lf + 1;
      if (line.size() > limits_.max_line) {
        end(conn, "protocol error: line too long");
        return;
      }
      handle_line(conn, line);
      {
        std::lock_guard lock(conn->mutex);
        if (conn->ended) return;
      }
    }
    if (start > 0) buffer.erase(0, start);
    // After a line of megabytes (a large fleet's device list) the room it took would stay
    // with the connection for good.
    if (buffer.capacity() > KEPT_BUFFER && buffer.size() <= KEPT_BUFFER / 2) buffer.shrink_to_fit();
    scanned = buffer.size();
    // A CR may still come before the LF: the limit counts the line without it.
    if (buffer.size() > limits_.max_line + 1) {
      end(conn, "protocol error: line too long");
      return;
    }
  }
}

void DispatchClient::handle_line(const std::shared_ptr<Connection>& conn, std::string_view line) {
  using Kind = ServerLine::Kind;
  ServerLine msg = read_server_line(line);
  if (msg.kind == Kind::not_object) {
    end(conn, "protocol error: a line that is not a JSON object");
    return;
  }
  bool greeted = false;
  {
    std::lock_guard lock(conn->mutex);
    greeted = conn->greeted;
  }
  if (msg.kind == Kind::hello || msg.kind == Kind::bad_hello) {
    if (greeted || msg.kind == Kind::bad_hello) {
      end(conn, "protocol error: bad greeting");
      return;
    }
    {
      std::lock_guard lock(conn->mutex);
      conn->nonce = std::move(msg.nonce);
      conn->greeted = true;
    }
    conn->cv.notify_all();
    return;
  }
  if (!greeted) {
    end(conn, "protocol error: no greeting");
    return;
  }
  switch (msg.kind) {
    case Kind::bad_reply: end(conn, "protocol error: bad reply"); return;
    case Kind::reply: {
      bool known = false;
      {
        std::lock_guard lock(conn->mutex);
        auto it = conn->pending.find(msg.reply_id);
        if (it != conn->pending.end()) {
          known = true;
          auto& p = *it->second;
          p.ok = msg.ok;
          p.result = std::move(msg.result);
          p.error = std::move(msg.error);
          p.done = true;
        }
      }
      if (!known) {
        // A reply nobody waits for: the two sides disagree about the conversation.
        end(conn, "protocol error: reply to no call");
        return;
      }
      conn->cv.notify_all();
      return;
    }
    case Kind::unknown_event: diag().debug("Ignoring the unknown event {}", excerpt(msg.event)); return;
    case Kind::bad_event:
      // Costs that event only: the link and every other radio's events go on.
      diag().warning("Skipping the event {}: {}. The line: {}", excerpt(msg.event, 100), excerpt(msg.problem),
                     excerpt(line));
      return;
    case Kind::event:
      // Back-pressure while no reply is awaited (see post_event).
      dispatcher_->post_event(std::move(msg.event), std::move(msg.args), conn->number, conn->awaited,
                              conn->ended_flag);
      return;
    default: end(conn, "protocol error: unknown message"); return;
  }
}

void DispatchClient::keepalive_loop(const std::shared_ptr<Connection>& conn) {
  host::name_thread("ns-keepalive");
  for (;;) {
    {
      std::unique_lock lock(conn->mutex);
      const SteadyClockTime seen = conn->last_send;
      const auto due = seen + duration_cast<microseconds>(limits_.ping_idle);
      const auto now = host::steady_now();
      if (now < due) {
        host::wait_for(lock, conn->cv, due - now, [&] { return conn->ended || conn->last_send != seen; });
        if (conn->ended) return;
        continue;  // re-evaluate: either time is up or something was sent meanwhile
      }
      if (conn->ended) return;
    }
    try {
      call_on(conn, "Ping", Json::array(), limits_.ping_timeout, "ping timeout");
    } catch (const RemoteError& e) {
      // A failed reply is still a reply: the link is alive, and pinging goes on.
      diag().debug("The server failed a Ping: {}", excerpt(e.what()));
    } catch (const SdkError&) {
      return;  // the connection has ended (call_on ended it on a missed reply)
    }
  }
}

}  // namespace mra::sdk::client
