#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "fleet.h"

namespace mra::sim {

// The name under which calls of unknown names are counted.
inline constexpr const char* UNKNOWN_CALL = "(unknown)";

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port
  std::string user = "agent";
  std::string password;
  int radios = 25;
  double rate = 2.0;  // random fleet events per second, all radios together; 0: none
  std::uint64_t seed = 1;
  Area area;
  std::string server_name = "dispatch-sim";
  std::size_t max_line = 1 << 20;
  // The random events are all position fixes, each unmistakable by radio and time.
  bool positions_only = false;
  // Appends one JSON line per event message written in full to a logged-in client, and one per
  // device list answered; empty: none.
  std::string sent_log;
};

// A dispatch server speaking the server side of the dispatch link: greeting with a fresh
// nonce, login by HMAC proof, the calls, and a fleet whose events go to every logged-in client.
// Thread-safe controls let tests and scenarios drop links, refuse logins, stop answering pings
// or send their own lines.
class DispatchServer {
 public:
  explicit DispatchServer(ServerOptions options);
  ~DispatchServer();
  DispatchServer(const DispatchServer&) = delete;
  DispatchServer& operator=(const DispatchServer&) = delete;

  // Binds and listens, then serves on its own threads. Throws std::runtime_error when the
  // address cannot be bound or the sent log cannot be opened.
  void start();
  // Closes every connection and joins every thread. Idempotent.
  void stop();
  const std::string& host() const { return options_.host; }
  int port() const { return port_; }

  // Sends a message (an event) to every logged-in client.
  void broadcast(const Json& message);
  // Sends a raw line (LF added) to every logged-in client.
  void broadcast_line(const std::string& line);
  // Sends `count` position events of the fleet to every logged-in client as fast as the
  // sockets take them (benchmarks).
  void flood(std::size_t count);
  // Closes every client connection.
  void drop_connections();
  void set_refuse_logins(bool on) { refuse_logins_ = on; }
  void set_answer_pings(bool on) { answer_pings_ = on; }
  // While set, pings are answered with "ok": false (a reply all the same).
  void set_fail_pings(bool on) { fail_pings_ = on; }
  // Calls of that name get no reply at all while set ("" for none).
  void set_silent_call(const std::string& name);
  void set_rate(double events_per_second);

  int logged_in_clients() const;
  std::uint64_t logins() const { return logins_; }
  std::uint64_t pings() const { return pings_; }
  // Calls of that name so far; every call of an unknown name counts under UNKNOWN_CALL.
  std::uint64_t calls(const std::string& name) const;
  // Entries kept by call name (counters and last requests), for tests of their bound.
  std::size_t call_names() const;
  // The last request line a client sent for that call (for tests that check the wire).
  Json last_request(const std::string& name) const;

 private:
  struct Session;
  void accept_loop();
  void session_loop(const std::shared_ptr<Session>& s);
  bool handle_line(const std::shared_ptr<Session>& s, std::string_view line);
  void handle_call(const std::shared_ptr<Session>& s, std::int64_t id, const std::string& name, const Json& args);
  void generator_loop();
  bool send(const std::shared_ptr<Session>& s, const std::string& line);
  // Sends an event message to one client and notes it in the sent log once it went out whole.
  void send_event(const std::shared_ptr<Session>& s, const Json& message);
  void note_sent(const Session& s, const Json& message);
  void reply(const std::shared_ptr<Session>& s, std::int64_t id, bool ok, const Json* result, const std::string& error = "");
  std::vector<std::shared_ptr<Session>> sessions_snapshot(bool logged_in_only) const;

  ServerOptions options_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> refuse_logins_{false};
  std::atomic<bool> answer_pings_{true};
  std::atomic<bool> fail_pings_{false};
  std::atomic<std::uint64_t> logins_{0};
  std::atomic<std::uint64_t> pings_{0};
  std::atomic<double> rate_;
  common::StopEvent stop_event_;
  std::mutex rate_mutex_;  // with rate_cv_: wakes the generator when the rate changes or on stop
  std::condition_variable rate_cv_;

  mutable std::mutex mutex_;  // sessions, counters by call, fleet
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::pair<std::string, std::uint64_t>> call_counts_;
  std::vector<std::pair<std::string, Json>> last_requests_;
  std::string silent_call_;
  Fleet fleet_;
  std::mutex sent_log_mutex_;
  std::ofstream sent_log_;

  std::thread accept_thread_;
  std::thread generator_thread_;
};

}  // namespace mra::sim
