/*
 * Reads a script of JSON lines and plays it against a running server. The parser checks each step
 * in full before anything is played, so the player can read fields without checking them again.
 * The player's thread then waits for each step's time and passes it to the server as an event, a
 * raw line or a change of behaviour. Waits go through one stop event, so stop() can interrupt
 * them.
 */
#include "scenario.h"

#include <algorithm>
#include <stdexcept>

#include "common/log.h"
#include "common/thread_name.h"

namespace mra::sim {

using namespace std::chrono;

std::vector<ScenarioStep> parse_scenario(std::istream& in) {
  static const char* const ACTIONS[] = {"drop", "refuse_logins", "accept_logins", "stop_pings", "answer_pings", "fail_pings", "rate"};
  std::vector<ScenarioStep> steps;
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    ++number;
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos || text[first] == '#') continue;
    // Never returns normally, which the checks below depend on: the code after each one assumes it
    // passed.
    auto fail = [&](const std::string& why) {
      throw std::runtime_error("Scenario line " + std::to_string(number) + ": " + why);
    };
    // Parsing without exceptions yields a discarded value on bad input, so the error can name the
    // scenario line.
    Json line = Json::parse(text, nullptr, false);
    if (line.is_discarded() || !line.is_object()) fail("not a JSON object");
    ScenarioStep step;
    if (line.contains("at")) {
      if (!line["at"].is_number() || line["at"].get<double>() < 0) fail("\"at\" must be a number of seconds");
      step.at = line["at"].get<double>();
    }
    // A line with several of these keys counts as the first in this order. run() and perform()
    // test them in the same order and must keep doing so, or a step would run unchecked.
    if (line.contains("wait")) {
      if (line["wait"] != "login") fail("only {\"wait\": \"login\"} is known");
    } else if (line.contains("event")) {
      if (!line["event"].is_string() || !line.contains("args") || !line["args"].is_object()) {
        fail("an event needs a name and an \"args\" object");
      }
    } else if (line.contains("raw")) {
      if (!line["raw"].is_string()) fail("\"raw\" must be a text");
    } else if (line.contains("action")) {
      const auto& a = line["action"];
      // An action that is not a text equals none of the names and fails here too, so perform() can
      // read it as a string.
      if (std::none_of(std::begin(ACTIONS), std::end(ACTIONS), [&](const char* n) { return a == n; })) {
        fail("unknown action " + a.dump());
      }
      if (a == "rate" && (!line.contains("rate") || !line["rate"].is_number())) fail("\"rate\" needs a number");
    } else {
      fail("a step needs \"event\", \"raw\", \"action\" or \"wait\"");
    }
    step.line = std::move(line);
    steps.push_back(std::move(step));
  }
  return steps;
}

ScenarioPlayer::ScenarioPlayer(DispatchServer& server, std::vector<ScenarioStep> steps)
    : server_(server), steps_(std::move(steps)) {}

ScenarioPlayer::~ScenarioPlayer() { stop(); }

void ScenarioPlayer::start() { thread_ = std::thread([this] { run(); }); }

// Works without a start() and when called twice, as happens when the destructor follows an
// explicit stop; only a joinable thread is joined.
void ScenarioPlayer::stop() {
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

void ScenarioPlayer::perform(const Json& line) {
  if (line.contains("event")) {
    Json message = Json::object();
    message["event"] = line["event"];
    message["args"] = line["args"];
    // A "$type" given in the scenario is kept, so a script can send an unusual one.
    if (!message["args"].contains("$type")) message["args"]["$type"] = line["event"].get<std::string>() + "EventArgs";
    server_.broadcast(message);
  } else if (line.contains("raw")) {
    server_.broadcast_line(line["raw"].get<std::string>());
  } else {
    const std::string action = line["action"].get<std::string>();
    log::get("dispatch-sim").info("Scenario action {}", action);
    if (action == "drop") server_.drop_connections();
    if (action == "refuse_logins") server_.set_refuse_logins(true);
    if (action == "accept_logins") server_.set_refuse_logins(false);
    if (action == "stop_pings") server_.set_answer_pings(false);
    if (action == "answer_pings") {
      server_.set_answer_pings(true);
      // Ends both ways of disturbing pings, silence and failure.
      server_.set_fail_pings(false);
    }
    if (action == "fail_pings") server_.set_fail_pings(true);
    if (action == "rate") server_.set_rate(line["rate"].get<double>());
  }
}

void ScenarioPlayer::run() {
  common::set_current_thread_name("sim-scenario");
  auto origin = common::clock().now();
  for (const auto& step : steps_) {
    // Measured from the origin, not from the previous step, so delays do not add up. A step whose
    // time has already passed runs at once.
    const auto due = origin + duration_cast<common::Duration>(duration<double>(step.at));
    for (;;) {
      const auto now = common::clock().now();
      if (now >= due) break;
      // True means stop. After any other return the loop checks the clock again, so an early
      // wake-up cannot play a step too soon.
      if (stop_.wait(due - now)) return;
    }
    if (step.line.contains("wait")) {
      // Polls the login count; a scenario is a test aid, a tenth of a second is fine.
      while (server_.logged_in_clients() == 0) {
        if (stop_.wait(milliseconds(100))) return;
      }
      // Later times count from here: after a login 10 s into the run, a step at 1.5 plays at about
      // 11.5 s.
      origin = common::clock().now();
      continue;
    }
    perform(step.line);
  }
  // Reached only when the steps have run out; an early stop leaves it false.
  finished_ = true;
}

}  // namespace mra::sim
