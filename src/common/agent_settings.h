#pragma once

#include <optional>
#include <string>

#include "common/settings.h"

namespace mra::common {

// The settings section of our own, "[agent]": capabilities beyond the service's original
// behaviour, each off or empty by default.
inline constexpr const char* AGENT_SECTION = "agent";

// A status_listen value taken apart. IPv6 hosts are written in brackets ("[::1]:9100") and
// kept here without them.
struct ListenAddress {
  std::string host;
  int port = 0;
};

// The most observations the live sender may have in flight at once.
inline constexpr int MAX_CONNECTIONS = 64;

// The roots HTTPS verifies the Movra service against: the shipped bundle, the system's own
// store (the Windows root store; on Linux the system bundle OpenSSL names), or both.
enum class CaStore { bundle, system, both };

// When a task written to the outbox counts as kept: once SQLite has written it (normal: a killed
// process loses nothing, a power cut may lose the last commits) or once it is on the disk
// (full: each commit waits for the disk to flush it).
enum class OutboxSync { normal, full };

struct AgentSettings {
  // Keeps queued radio events in "radio-outbox", so that they survive a stop or a crash.
  bool outbox = false;
  OutboxSync outbox_sync = OutboxSync::normal;
  // Address of the status and metrics listener as written; empty: none.
  std::string status_listen;
  // The same taken apart; set exactly when status_listen is not empty.
  std::optional<ListenAddress> status_address;
  // How many observations the live sender may have in flight at once, each radio's one at a
  // time; 1 sends as the service always did.
  int connections = 1;
  // Keeps a connection to the service open for the next request instead of a fresh TCP and TLS
  // connection for each.
  bool keep_alive = false;
  CaStore ca_store = CaStore::bundle;
};

// The typed values of the "[agent]" section, read by the settings table (settings_schema.h);
// defaults when the section or a key is absent. Throws SettingsError naming the key and its
// value when a value is not valid. Keys it does not know (such as those lent by "DEFAULT") are
// ignored.
AgentSettings read_agent_settings(const SettingsMap& settings);

// Nothing when `text` is not HOST:PORT with a host and a port from 0 to 65535.
std::optional<ListenAddress> parse_listen_address(const std::string& text);
// True for "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(const std::string& host);

}  // namespace mra::common
