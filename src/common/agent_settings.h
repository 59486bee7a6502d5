#pragma once

#include <optional>
#include <string>

#include "common/settings.h"

namespace mra::common {

// The section of the agent's own settings, "[agent]": capabilities beyond the dispatch and
// Movra sections, each off unless the file turns it on.
struct AgentSettings {
  // Queued events kept on disk across restarts.
  bool outbox = false;
  // HOST:PORT of the status endpoint (/metrics, /health); empty: nothing listens.
  std::string status_listen;
};

// Reads the "[agent]" section (absent: every default). Throws SettingsError naming the key and
// the bad value when a value cannot be used.
AgentSettings read_agent_settings(const SettingsMap& settings);

// A status_listen value taken apart. IPv6 hosts are written in brackets ("[::1]:9100") and
// kept here without them.
struct ListenAddress {
  std::string host;
  int port = 0;
};
// Nothing when `text` is not HOST:PORT with a host and a port from 0 to 65535.
std::optional<ListenAddress> parse_listen_address(const std::string& text);
// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(const std::string& host);

}  // namespace mra::common
