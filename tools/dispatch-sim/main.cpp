// dispatch-sim: a dispatch server simulator for running and demonstrating the agent.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "common/log.h"
#include "dispatch_server.h"
#include "scenario.h"

namespace {

const char* const USAGE =
    "usage: dispatch-sim --password PASSWORD [--host 127.0.0.1] [--port 4020] [--user agent]\n"
    "                    [--radios 25] [--rate 2] [--seed N] [--area LAT,LON,RADIUS_M]\n"
    "                    [--scenario FILE] [--positions-only] [--sent-log FILE] [--quiet]\n"
    "  --port 0 picks a free port; the password may come from DISPATCH_SIM_PASSWORD instead.\n"
    "  --positions-only: the random events are all position fixes.\n"
    "  --sent-log FILE: append one JSON line per event written to a logged-in client (its time,\n"
    "  the client, the event's name, and each position's radio and fix time), and one per device\n"
    "  list answered.\n";

// Being noreturn, it lets number() end in its catch block without returning a value. Exit code 2
// marks bad input, while 1 is kept for a server that cannot start.
[[noreturn]] void usage_error(const std::string& why) {
  std::cerr << "dispatch-sim: " << why << "\n" << USAGE;
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): reading the command line, before any thread starts
}

template <typename T>
T number(const std::string& flag, const std::string& text) {
  try {
    std::size_t used = 0;
    T value;
    if constexpr (std::is_floating_point_v<T>) {
      value = static_cast<T>(std::stod(text, &used));
    } else {
      value = static_cast<T>(std::stoll(text, &used));
    }
    // The whole text must be used: "40x" stops after 2 of 3 characters and is refused. The throw
    // lands in the catch below, together with the library's own errors for empty or oversized
    // numbers.
    if (used != text.size()) throw std::invalid_argument(text);
    return value;
  } catch (const std::exception&) {
    usage_error(flag + " needs a number, not '" + text + "'");
  }
}

}  // namespace

int main(int argc, char** argv) {
  mra::sim::ServerOptions options;
  options.port = 4020;
  options.seed = std::random_device{}();
  // rate_given tells a rate typed by the user from the default, even when both are 2; a scenario
  // run needs the difference.
  bool rate_given = false, quiet = false;
  std::string scenario_path;
  // Read before the flags, so that --password overrides the environment.
  if (const char* env = std::getenv("DISPATCH_SIM_PASSWORD")) options.password = env;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << USAGE;
      return 0;
    }
    if (flag == "--quiet") {
      quiet = true;
      continue;
    }
    if (flag == "--positions-only") {
      options.positions_only = true;
      continue;
    }
    // Options without a value have been handled above; everything from here on consumes the next
    // argument, even if that looks like a flag.
    if (i + 1 >= argc) usage_error(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--host") options.host = value;
    else if (flag == "--port") options.port = number<int>(flag, value);
    else if (flag == "--user") options.user = value;
    else if (flag == "--password") options.password = value;
    else if (flag == "--radios") options.radios = number<int>(flag, value);
    else if (flag == "--rate") options.rate = number<double>(flag, value), rate_given = true;
    else if (flag == "--seed") options.seed = number<std::uint64_t>(flag, value);
    else if (flag == "--scenario") scenario_path = value;
    else if (flag == "--sent-log") options.sent_log = value;
    else if (flag == "--area") {
      // Splits at the first and last comma. For "60.17,24.94,5000" these are at 5 and 11, giving
      // 60.17, 24.94 and 5000. A single comma makes both equal and is refused; a fourth value
      // would stay in the middle part, where number() rejects its comma.
      const auto a = value.find(','), b = value.rfind(',');
      if (a == std::string::npos || a == b) usage_error("--area needs LAT,LON,RADIUS_M");
      options.area.latitude = number<double>(flag, value.substr(0, a));
      options.area.longitude = number<double>(flag, value.substr(a + 1, b - a - 1));
      options.area.radius_m = number<double>(flag, value.substr(b + 1));
    } else {
      usage_error("unknown option " + flag);
    }
  }
  if (options.password.empty()) usage_error("--password (or DISPATCH_SIM_PASSWORD) is required");
  // The lower bound matters to Fleet, which picks a random index up to size - 1 and takes a modulo
  // by the size.
  if (options.radios < 1 || options.radios > 100000) usage_error("--radios must be between 1 and 100000");
  if (options.port < 0 || options.port > 65535) usage_error("--port must be between 0 and 65535");
  if (options.rate < 0) usage_error("--rate must not be negative");

  std::vector<mra::sim::ScenarioStep> steps;
  if (!scenario_path.empty()) {
    std::ifstream in(scenario_path);
    if (!in) usage_error("cannot read the scenario " + scenario_path);
    try {
      steps = mra::sim::parse_scenario(in);
    } catch (const std::exception& e) {
      std::cerr << "dispatch-sim: " << e.what() << "\n";
      return 2;
    }
    // A scripted run is driven by its script: no random events unless asked for.
    if (!rate_given) options.rate = 0;
  }
  if (!quiet) mra::log::get("dispatch-sim").set_level(mra::log::Level::info);

  // The signals are taken synchronously by this thread; every other thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before the server and the player start their threads, since a thread copies the mask
  // when it is created. An unblocked thread could take the signal and end the process without the
  // orderly stop below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  mra::sim::DispatchServer server(options);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "dispatch-sim: " << e.what() << "\n";
    return 1;
  }
  // The seed is logged because it is random by default; passing it back with --seed repeats the
  // same fleet.
  mra::log::get("dispatch-sim").info("Seed {}, {} radios, {} events per second", options.seed, options.radios,
                                     options.rate);
  mra::sim::ScenarioPlayer player(server, std::move(steps));
  if (!scenario_path.empty()) player.start();
  // Printed only after start() succeeded, with the port really bound, which differs from the
  // option when that is 0. The flush matters when stdout is a pipe, where the line would otherwise
  // sit in the buffer.
  std::printf("listening on %s:%d\n", options.host.c_str(), server.port());
  std::fflush(stdout);

  int received = 0;
  // A signal that arrived during start-up is still pending because it was blocked, so it is picked
  // up here at once.
  sigwait(&signals, &received);
  mra::log::get("dispatch-sim").info("Stopping on signal {}", received);
  // The player goes first, because its thread calls into the server.
  player.stop();
  server.stop();
  mra::log::flush_all();
  return 0;
}
