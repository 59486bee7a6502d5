#include "service/entry.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "agent/errors.h"
#include "agent/movra_radio_agent_app.h"
#include "common/log.h"
#include "common/stop_source.h"
#include "movra/trbonet_api_version.h"
#include "movra/version.h"
#include "service/check.h"
#include "service/composition_root.h"
#include "service/my_service.h"
#include "service/service_control.h"
#include "service/service_host.h"
#include "service/startup.h"

namespace mra::service {

namespace {

// How long the process waits at exit for the sender threads to finish their pass. A pass may
// be a pause of up to 20 s while the Movra service is down; the process does not wait that
// long. What is still queued is lost, unless the outbox keeps it for the next start.
constexpr std::chrono::seconds SENDER_JOIN_LIMIT{3};

// The program's one stop source: the stop signal stops it, and every loop, pause, queue and
// connection attempt of the agent ends when it does. Never destroyed, like the application.
common::StopSource& program_stop() {
  static auto* const stop = new common::StopSource;
  return *stop;
}

// Ends the process without running static destructors: the application and its sender
// threads are made to outlive everything else.
[[noreturn]] void end_process(agent::MovraRadioAgentApp* app, int status) {
  if (app != nullptr) {
    app->stop();
    if (!app->join_sender_threads(SENDER_JOIN_LIMIT)) {
      log::get("movraradioagent").warning("Sender threads still busy at exit; ending without them.");
    }
  }
  log::flush_all();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void run_service_mode() {
  keep_new_files_private();
  const auto host = make_platform_service_host();
  static MyService* service = nullptr;
  service = new MyService(*host, program_stop());
  watch_stop_signal([] { service->SvcStop(); });
  const int status = service->SvcDoRun();
  end_process(service->app(), status);
}

// Console mode's application, shared with the stop signal's control thread.
class ConsoleRun {
 public:
  explicit ConsoleRun(common::StopSource& stop) : stop_(stop) {}
  void publish(agent::MovraRadioAgentApp* app) {
    std::lock_guard lock(mutex_);
    app_ = app;
  }
  // True when a stop request came before the application existed.
  bool stop_requested() const { return stop_.stop_requested(); }
  void stop() {
    stop_.request_stop();
    std::lock_guard lock(mutex_);
    if (app_ != nullptr) app_->stop();
  }

 private:
  common::StopSource& stop_;
  std::mutex mutex_;
  agent::MovraRadioAgentApp* app_ = nullptr;
};

[[noreturn]] void run_console_mode() {
  keep_new_files_private();
  static ConsoleRun run(program_stop());
  watch_stop_signal([] { run.stop(); });
  agent::MovraRadioAgentApp* app = nullptr;
  int status = 0;
  try {
    app = &build_production_root(program_stop()).app();
    run.publish(app);
    if (!run.stop_requested()) {
      route_console_interrupts();
      app->start();
    }
  } catch (const agent::KeyboardInterrupt&) {
    // The second Ctrl+C: the application was stopped.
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
  end_process(app, status);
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
    return service_command(verb, program_directory(), platform_service_control(), std::cout, std::cerr);
  } catch (const std::exception& e) {
    std::cerr << "movra-radio-agent: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace mra::service
