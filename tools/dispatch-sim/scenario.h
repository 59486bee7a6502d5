#pragma once

#include <istream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "dispatch_server.h"

namespace mra::sim {

// One line of a scenario file (JSON lines, see the README):
//   {"at": 1.5, "event": "<name>", "args": {...}}        an event to every logged-in client
//   {"at": 2, "raw": "<text>"}                           a raw line to every logged-in client
//   {"at": 3, "action": "drop"}                          close every client connection
//   {"at": 3, "action": "refuse_logins"} / "accept_logins"
//   {"at": 4, "action": "stop_pings"} / "answer_pings"
//   {"at": 4, "action": "fail_pings"}                    answer pings with "ok": false ("answer_pings" ends it)
//   {"at": 5, "action": "rate", "rate": 10}               random fleet events per second
//   {"wait": "login"}                                     wait until a client is logged in; later
//                                                         "at" values count from that moment
// "at" is in seconds from the start (or from the latest "wait"); steps run in file order.
// Blank lines and lines starting with '#' are skipped.
struct ScenarioStep {
  double at = 0;
  Json line;
};

// Parses a scenario; throws std::runtime_error naming the line of a malformed step.
std::vector<ScenarioStep> parse_scenario(std::istream& in);

// Plays a scenario against a server on its own thread; stop() ends it early.
class ScenarioPlayer {
 public:
  ScenarioPlayer(DispatchServer& server, std::vector<ScenarioStep> steps);
  ~ScenarioPlayer();
  void start();
  void stop();
  bool finished() const { return finished_; }

 private:
  void run();
  void perform(const Json& line);

  DispatchServer& server_;
  std::vector<ScenarioStep> steps_;
  common::StopEvent stop_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace mra::sim
