#pragma once

#include <string>

#include "common/settings.h"

namespace mra::common {

// The settings section of our own, "[agent]": capabilities beyond the service's original
// behaviour, each off or empty by default.
inline constexpr const char* AGENT_SECTION = "agent";

struct AgentSettings {
  // Keeps queued radio events in "radio-outbox", so that they survive a stop or a crash.
  bool outbox = false;
  // Address of the status and metrics listener; empty: none.
  std::string status_listen;
};

// The typed values of the "[agent]" section; defaults when the section or a key is absent.
// Throws SettingsError naming the key and its value when a value is not valid. Keys it does
// not know (such as those lent by "DEFAULT") are ignored.
AgentSettings read_agent_settings(const SettingsMap& settings);

}  // namespace mra::common
