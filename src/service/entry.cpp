#include "service/entry.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "agent/console_interrupts.h"
#include "agent/movra_radio_agent_app.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/stop_source.h"
#include "movra/trbonet_api_version.h"
#include "movra/version.h"
#include "service/check.h"
#include "service/composition_root.h"
#include "service/instance_lock.h"
#include "service/my_service.h"
#include "service/service_control.h"
#include "service/service_host.h"
#include "service/startup.h"

namespace mra::service {

namespace {

// How long the process waits at exit for the sender threads to finish their pass. The stop
// ends a pause at once and a post in flight within about a second (its task stays queued), so
// the limit is only for a sender held by something else. What is still queued is lost, unless
// the outbox keeps it for the next start.
constexpr std::chrono::seconds SENDER_JOIN_LIMIT{3};

// The program's one stop source: the stop signal stops it, and every loop, pause, queue and
// connection attempt of the agent ends when it does. Never destroyed: the stop signal's
// control thread may reach it until the process ends.
common::StopSource& program_stop() {
  static auto* const stop = new common::StopSource;
  return *stop;
}

// Stops the agent, waits a little for its sender threads, destroys its parts and flushes what
// was written. False when the parts were left to the process's end, still in use.
bool finish(std::unique_ptr<CompositionRoot> root) {
  program_stop().request_stop();
  bool destroyed = true;
  if (root) {
    if (root->app().join_sender_threads(SENDER_JOIN_LIMIT)) {
      root.reset();
    } else {
      destroyed = false;
      log::get("movraradioagent").warning("Sender threads still busy at exit; ending without them.");
      // A sender still in its pass uses the store and the radio-system client: the parts stay,
      // and the process ends under them.
      (void)root.release();
    }
  }
  log::flush_all();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  return destroyed;
}

// Ends the process without running static destructors: the control thread of the stop signal
// still runs.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void run_service_mode() {
  keep_new_files_private();
  const auto host = make_platform_service_host();
  std::optional<InstanceLock> lock;
  std::unique_ptr<CompositionRoot> root;
  // Lives until the process ends: the stop signal's control thread may call it at any time.
  static MyService* service = nullptr;
  service = new MyService(
      *host,
      [&lock, &root]() -> agent::MovraRadioAgentApp& {
        // Refused here, the start fails as any other: in the system log, with the reason.
        lock = hold_instance_lock(program_directory(), "service");
        root = build_production_root(program_stop());
        return root->app();
      },
      program_stop());
  watch_stop_signal([] { service->SvcStop(); });
  const int status = host->run([&lock, &root] {
    const int body_status = service->SvcDoRun();
    // Once the parts are gone the directory is free, before the manager hears of the stop:
    // a restart starts the next process at once, while this one may still be ending.
    if (finish(std::move(root))) lock.reset();
    return body_status;
  });
  end_process(status);
}

[[noreturn]] void run_console_mode() {
  keep_new_files_private();
  watch_stop_signal([] { program_stop().request_stop(); });
  std::optional<InstanceLock> lock;
  std::unique_ptr<CompositionRoot> root;
  int status = 0;
  try {
    lock = hold_instance_lock(program_directory(), CONSOLE_KEYWORD);
    root = build_production_root(program_stop());
    if (!program_stop().stop_requested()) {
      // Lives until the process ends, with the thread that hands the interrupts over.
      static auto* const interrupts = new agent::ConsoleInterrupts;
      route_console_interrupts([] { return interrupts->stops_at(common::clock().now()); });
      root->app().start();
    }
  } catch (...) {
    const auto failure = std::current_exception();
    log::get("movraradioagent").exception(failure, "The agent could not run.");
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::cerr << "movra-radio-agent: cannot run: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "movra-radio-agent: cannot run: unknown failure" << std::endl;
    }
    status = 1;
  }
  finish(std::move(root));
  end_process(status);
}

}  // namespace

int run_program(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? std::string() : args[0];
  if (verb == "--version" || verb == "version") {
    std::cout << "movra-radio-agent " << movra::version_string << " (TRBOnet API " << movra::TRBONET_API_VERSION << ")\n";
    return 0;
  }
  if (verb == "--help" || verb == "-h" || verb == "help") {
    std::cout << USAGE;
    return 0;
  }
  if (!args.empty() && verb != CONSOLE_KEYWORD && verb != "check" && !is_service_verb(verb)) {
    std::cerr << "movra-radio-agent: unknown command '" << verb << "'\n" << USAGE;
    return 2;
  }

  print_default_ca_bundle(std::cout);
  use_agent_ca_bundle();
  try {
    if (args.empty()) run_service_mode();
    if (verb == CONSOLE_KEYWORD) run_console_mode();
    if (verb == "check") {
      // check opens the configured log files, and may create them: with the modes the agent's own.
      keep_new_files_private();
      enter_program_directory();
      return run_check(std::cout);
    }
    return control_service(args, program_directory(), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "movra-radio-agent: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace mra::service
