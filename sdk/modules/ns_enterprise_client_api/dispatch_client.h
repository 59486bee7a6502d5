#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sdk/runtime/value.h"
#include "sdk/runtime/wire.h"

namespace mra::sdk::client {

// The link's time limits and sizes. The defaults are the protocol's; tests may shorten them.
struct ClientLimits {
  std::chrono::milliseconds connect_timeout{5000};    // TCP connect
  std::chrono::milliseconds greeting_timeout{10000};  // the greeting, and the reply to Connect
  std::chrono::milliseconds reply_timeout{15000};     // any other call
  std::chrono::milliseconds ping_idle{10000};         // send Ping after this long without sending
  std::chrono::milliseconds ping_timeout{10000};      // the Ping's reply
  std::size_t max_line = std::size_t{64} << 20;       // longer lines from the server end the link
  std::size_t max_send_line = std::size_t{1} << 20;   // the server's limit for what we send
  // Events waiting for the dispatch thread: beyond this the reader stops reading, unless a
  // reply is awaited (then up to twice this many are kept and the rest dropped).
  std::size_t max_queued_events = 65536;
};

// The wire side of the SDK's Client: one TCP connection per connect(), a socket reader thread,
// a keepalive thread while connected, and one event dispatch thread for the client's life
// that hands events to `sink` one at a time in arrival order.
//
// Time limits wait through the host's clock (sdk::host::wait_for); socket I/O itself blocks in
// the kernel and is woken by shutting the socket down.
class DispatchClient {
 public:
  // Receives each event (name, decoded arguments) on the dispatch thread; what it throws is
  // logged on the SDK's diagnostic logger and the dispatch goes on.
  using EventSink = std::function<void(const std::string& name, const Value& args)>;

  explicit DispatchClient(EventSink sink, ClientLimits limits = {});
  // Ends any connection, stops and joins every thread.
  ~DispatchClient();
  DispatchClient(const DispatchClient&) = delete;
  DispatchClient& operator=(const DispatchClient&) = delete;

  // Connects and logs in: `params` a NetworkConnectionParam, `user` a UserInfo (its password
  // only feeds the proof), `flags` the ClientInitFlags value. Returns normally when the server
  // refuses the login (is_started() stays false); throws ConnectionError when the server cannot
  // be reached, the greeting or the reply is late, or on a protocol error.
  void connect(const Value& params, const Value& user, const Value& flags);
  bool is_started() const;
  // Sends Disconnect and ends the connection; nothing when not connected. Any thread: a
  // connect in progress on another thread gives up at once (its TCP connect, greeting or login
  // wait ends, and it throws ConnectionError), which is how a host stops a connect.
  void disconnect();
  // A call on the live connection; throws ConnectionError (not connected, reply late, link
  // lost) or RemoteError (the server's "ok": false).
  wire::Json call(const std::string& name, const wire::Json& args);

  struct Connection;
  struct Dispatcher;
  struct Attempt;

 private:
  wire::Json call_on(const std::shared_ptr<Connection>& conn, const std::string& name, const wire::Json& args,
                     std::chrono::milliseconds timeout, const std::string& timeout_reason);
  void reap(const std::shared_ptr<Connection>& conn);
  void reader_loop(const std::shared_ptr<Connection>& conn);
  void keepalive_loop(const std::shared_ptr<Connection>& conn);
  void handle_line(const std::shared_ptr<Connection>& conn, std::string_view line);
  void end(const std::shared_ptr<Connection>& conn, const std::string& reason);
  void send_line(const std::shared_ptr<Connection>& conn, const std::string& line);
  void post_connection_changed(int status, const std::string& reason);
  // Ends the connect in progress, if any, from any thread.
  void abort_attempt();

  const ClientLimits limits_;
  std::shared_ptr<Dispatcher> dispatcher_;
  std::thread dispatch_thread_;
  std::mutex lifecycle_mutex_;  // one connect or disconnect at a time
  mutable std::mutex conn_mutex_;
  std::shared_ptr<Connection> conn_;
  std::uint64_t connections_ = 0;  // under lifecycle_mutex_
  std::mutex attempt_mutex_;
  std::shared_ptr<Attempt> attempt_;  // the connect in progress; under attempt_mutex_
};

// HMAC-SHA256 of `message` keyed by `key`, in 64 lower-case hex digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace mra::sdk::client
