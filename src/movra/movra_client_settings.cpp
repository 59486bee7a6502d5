#include "movra/movra_client.h"

namespace mra::movra {

namespace {

// The first lookup reads the settings file; a file without the section is a failure.
common::SectionMap movra_service_section() {
  const common::SectionMap* section = common::MovraRadioAgentConfiguration::instance().get("movra_service");
  if (section == nullptr) throw common::SettingsError("no section [movra_service] in the settings");
  return *section;
}

}  // namespace

// Kept apart so that programs that build clients from explicit values do not pull in the
// settings file reader.
MovraClient::MovraClient(const MovraClientArgs& args, std::shared_ptr<HttpTransport> transport)
    : MovraClient(movra_service_section(), args, std::move(transport)) {}

}  // namespace mra::movra
