#include "common/agent_settings.h"

#include <algorithm>
#include <cctype>

namespace mra::common {

namespace {

std::string trimmed_lower(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  std::string t = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

// True for on/true/1 as everywhere in the file. A switch of our own also refuses anything that
// is neither on nor plainly off, so that a typo cannot leave a safety feature silently off.
bool agent_switch(const SectionMap& section, const char* key) {
  const auto it = section.find(key);
  if (it == section.end()) return false;
  const std::string v = trimmed_lower(it->second);
  if (v == "on" || v == "true" || v == "1") return true;
  if (v.empty() || v == "off" || v == "false" || v == "0") return false;
  throw SettingsError(std::string("[") + AGENT_SECTION + "] " + key + " '" + it->second +
                      "' is not a boolean (on, true, 1 or off, false, 0)");
}

}  // namespace

AgentSettings read_agent_settings(const SettingsMap& settings) {
  AgentSettings out;
  const auto section = settings.find(AGENT_SECTION);
  if (section == settings.end()) return out;
  out.outbox = agent_switch(section->second, "outbox");
  return out;
}

}  // namespace mra::common
