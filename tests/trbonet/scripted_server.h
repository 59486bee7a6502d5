#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace mra::testing {

// A dispatch server for tests, on 127.0.0.1 and a port of the system's choice, speaking the
// dispatch link's line protocol: greeting, calls and replies, events. One connection at a time;
// a new connection replaces the old one. Every call is recorded with its arguments as they
// crossed the wire.
class ScriptedServer {
 public:
  using Json = nlohmann::ordered_json;

  struct Call {
    std::string name;
    Json args;
  };
  // A reply: ok with an optional result, or a failure with an error text.
  struct Reply {
    bool ok = true;
    Json result;  // null: no "result" member
    std::string error;
  };

  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }

  // Devices returned by LoadRegisteredDevicesFromServer (a JSON array of Device objects).
  void set_devices(Json devices);
  // Connect is answered with ok false ("Bad credentials").
  void set_refuse_login(bool refuse);
  // Overrides the reply to one call; runs on the server's thread and may block (to hold a
  // reply back while a test looks at the client).
  void on_call(const std::string& name, std::function<Reply(const Json& args)> handler);

  // Sends an event on the current connection.
  void send_event(const std::string& name, Json args);

  std::vector<Call> calls() const;
  std::vector<Call> calls_named(const std::string& name) const;
  // Every line the client sent, raw.
  std::vector<std::string> lines() const;
  // Waits (through the process's clock, at most `limit`) until `count` calls of that name came.
  bool wait_for_calls(const std::string& name, std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void accept_loop();
  void serve(int fd);
  void write_line(int fd, const std::string& line);
  Reply answer(const std::string& name, const Json& args);

  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::mutex write_mutex_;
  int conn_fd_ = -1;
  bool stopping_ = false;
  Json devices_ = Json::array();
  bool refuse_login_ = false;
  std::vector<std::pair<std::string, std::function<Reply(const Json&)>>> handlers_;
  std::vector<Call> calls_;
  std::vector<std::string> lines_;
};

}  // namespace mra::testing
