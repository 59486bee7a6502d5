#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "agent/movra_radio_agent_app.h"
#include "common/clock.h"
#include "common/settings_schema.h"
#include "common/stop_source.h"
#include "radiodb/movra_radio_db.h"
#include "radiodb/radio_outbox.h"
#include "service/status_reporting.h"
#include "trbonet/trbonet.h"
#include "trbonet/trbonet_radio_system.h"

namespace mra::service {

// Where the root finds what it builds from.
struct RootPlaces {
  // The program directory: the store's file is made there.
  std::filesystem::path program_directory;
  // The settings file, as common::config_filename() names it.
  std::string settings_file;
};

// The process's parts, built once and in this order, each handed the ones it works with:
// the clock, the settings, the logging, the settings' values checked (with the messages
// `check` prints), the SDK modules, the status store, the radio-system client and the
// application, then what the "[agent]" section turns on around it (the outbox, the status
// endpoint). Each part gets its typed settings from here; none looks them up itself. Console
// and service mode both start the agent through it. A settings value that is not valid ends
// the building before the application exists, and so before the service reports ready.
class CompositionRoot {
 public:
  // Builds the parts, each stopped by `stop` (the program's one stop source, made before the
  // root so that a stop signal during the building reaches it); throws what a step throws
  // (common::SettingsError for the settings).
  CompositionRoot(const RootPlaces& places, common::StopSource& stop);
  // Destroys the parts in the reverse order of their building. The program's stop must have
  // been requested and the sender threads must have ended: a sender still in a pass would
  // use the store and the client under it.
  ~CompositionRoot();
  CompositionRoot(const CompositionRoot&) = delete;
  CompositionRoot& operator=(const CompositionRoot&) = delete;

  agent::MovraRadioAgentApp& app() { return *app_; }
  const common::AgentConfig& config() const { return config_; }

 private:
  common::Clock& clock_;
  common::StopSource& stop_;
  common::MovraRadioAgentConfiguration settings_;
  common::AgentConfig config_;
  std::unique_ptr<radiodb::MovraRadioDB> store_;
  std::unique_ptr<trbonet::Trbonet> trbonet_;
  std::unique_ptr<trbonet::TrbonetRadioSystem> radio_system_;
  std::unique_ptr<agent::MovraRadioAgentApp> app_;
  std::shared_ptr<radiodb::RadioOutbox> outbox_;
  StatusReporting status_;
};

// The settings checked as the start checks them (startup_settings_problems) and typed. Throws
// common::SettingsError with every problem, one a line, each as `check` prints it.
common::AgentConfig read_checked_settings(const common::SettingsMap& settings, const common::SettingsOrigin& origin);

// The production root: enters the program directory, then builds
// a root there from the program's settings file. Once per process.
std::unique_ptr<CompositionRoot> build_production_root(common::StopSource& stop);

}  // namespace mra::service
