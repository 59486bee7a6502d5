// Arbitrary bytes as a settings file: parsed as the start parses it (stopping at the first
// fault) and as `check` does (listing every fault), then checked against the settings table,
// warned about, and its Movra address looked at with libcurl's parser. What must hold: the
// listing parse never throws; it finds no fault exactly when the first parse succeeds, and then
// both read the same settings; every check returns rather than throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/settings_schema.h"
#include "movra/service_address.h"

namespace {

using namespace mra;

void check_address(const common::SettingsMap& settings) {
  const auto section = settings.find(common::MOVRA_SERVICE_SECTION);
  if (section == settings.end()) return;
  const std::string url = common::value_or(section->second, "service_url", "");
  movra::https_address_problem(url);
  movra::service_address_problem(url, common::value_or(section->second, "api_path", "/api/v1.0"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> faults;
  const common::SettingsMap listed = common::parse_settings_text(text, "fuzz.ini", &faults);
  try {
    const common::SettingsMap first = common::parse_settings_text(text, "fuzz.ini");
    if (!faults.empty() || first != listed) std::abort();
  } catch (const common::SettingsError&) {
    if (faults.empty()) std::abort();
  }
  const common::SettingsOrigin origin("fuzz.ini", text);
  common::settings_problems_of(listed, origin);
  common::settings_warnings_of(listed, origin);
  check_address(listed);
  return 0;
}
