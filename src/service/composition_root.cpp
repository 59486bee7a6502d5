#include "service/composition_root.h"

#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/logging_config.h"
#include "service/outbox_start.h"
#include "service/startup.h"
#include "trbonet/assemblies.h"

namespace mra::service {

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

common::AgentConfig read_checked_settings(const std::string& settings_file, const common::SettingsMap& settings) {
  // The text a second time, only for the line numbers of the messages.
  return common::read_agent_config(settings, common::SettingsOrigin(settings_file, file_text(settings_file)));
}

CompositionRoot::CompositionRoot(const RootPlaces& places, common::StopSource& stop)
    : clock_(common::clock()), stop_(stop), settings_(common::parse_settings_file(places.settings_file)) {
  const common::SettingsMap& settings = *settings_.get();
  common::configure_logging(settings, places.settings_file);
  // Before anything starts: a value the agent cannot use ends the start here, with the
  // message `check` prints, rather than when a part first reads it.
  config_ = read_checked_settings(places.settings_file, settings);
  if (const auto problem = settings_permission_problem(places.settings_file)) {
    log::get("movraradioagent").warning("{}", *problem);
  }
  trbonet::load_assemblies();

  store_ = std::make_unique<radiodb::MovraRadioDB>((places.program_directory / radiodb::MovraRadioDB::DB_FILENAME).string());
  trbonet_ = std::make_unique<trbonet::Trbonet>(config_.trbonet, &stop_);
  radio_system_ = std::make_unique<trbonet::TrbonetRadioSystem>(*trbonet_);

  agent::MovraRadioAgentApp::Collaborators c;
  c.tclient = radio_system_.get();
  c.radiodb = store_.get();
  c.stop = &stop_;
  c.settings = config_.movra_service;
  c.connections = config_.agent.connections;
  c.keep_alive = config_.agent.keep_alive;
  app_ = std::make_unique<agent::MovraRadioAgentApp>(std::move(c));

  outbox_ = start_outbox(*app_, config_.agent);
  status_ = start_status_reporting(*app_, config_.agent, outbox_);
}

CompositionRoot::~CompositionRoot() = default;

std::unique_ptr<CompositionRoot> build_production_root(common::StopSource& stop) {
  enter_program_directory();
  return std::make_unique<CompositionRoot>(RootPlaces{program_directory(), common::config_filename()}, stop);
}

}  // namespace mra::service
