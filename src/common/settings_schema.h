#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/agent_settings.h"
#include "common/settings.h"

namespace mra::common {

// How a key's value is read.
enum class SettingKind {
  text,
  whole,           // a whole number, trimmed, in decimal
  decimal,         // a decimal number, trimmed
  boolean,         // true for on, true or 1 in any case, false for anything else
  url,             // an https:// address
  port,            // a whole number from 1 to 65535
  strict_boolean,  // on, true, 1 or off, false, 0; anything else, the empty value included, is refused
  listen_address,  // HOST:PORT, a port from 0 to 65535; empty: none
  choice,          // one of the key's `choices`, trimmed, in any case
};

// One key the agent reads. Every key, its default and its rule are declared here and nowhere
// else; the typed readers below, start-up and `check` all go through this table.
struct SettingKey {
  const char* section;
  const char* key;
  SettingKind kind;
  // The value taken when the key is absent; nullptr: none.
  const char* fallback;
  // Start-up and `check` refuse a file without a value for it.
  bool required;
  // The range of a whole number, both ends included.
  std::optional<std::int64_t> min = std::nullopt;
  std::optional<std::int64_t> max = std::nullopt;
  // The values a choice takes, separated by '|'.
  const char* choices = nullptr;
};

inline constexpr const char* MOVRA_SERVICE_SECTION = "movra_service";
inline constexpr const char* TRBONET_SECTION = "trbonet";

const std::vector<SettingKey>& settings_table();
// The entry of that key; throws std::out_of_range for a key the table lacks.
const SettingKey& setting_key(std::string_view section, std::string_view key);

// The section "movra_service", typed. The defaults are the table's: read_movra_service_settings
// of an empty section gives them.
struct MovraServiceSettings {
  std::optional<std::string> service_url;
  // "api_path"; the default also when the value is empty.
  std::string api_path;
  std::optional<std::string> token;
  std::optional<std::string> provider_key;
  bool heartbeat_enabled{};
  bool manual_location_is_green{};
  bool catchup_enabled{};
  std::int64_t history_hours{};
  std::int64_t time_threshold{};  // minutes
  double radius_threshold{};      // metres
};

// The section "trbonet", typed.
struct TrbonetSettings {
  std::optional<std::string> host;
  std::optional<std::int64_t> port;
  // The port as written, for the log.
  std::optional<std::string> port_text;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// Where the settings came from, so that a message can point at the file and the line. An
// empty file name: messages name only the section and the key.
class SettingsOrigin {
 public:
  SettingsOrigin() = default;
  SettingsOrigin(std::string file_name, const std::string& text);

  const std::string& file_name() const { return file_name_; }
  // The line of the section's header.
  std::optional<size_t> section_line(const std::string& section) const;
  // The key's line in its section, else in "DEFAULT", which lends its keys to every section.
  std::optional<size_t> key_line(const std::string& section, const std::string& key) const;
  // The keys written in the section itself (not lent by "DEFAULT"), with their lines.
  std::vector<std::pair<std::string, size_t>> keys_in(const std::string& section) const;
  // Every section header of the file, in the file's order, with its line.
  const std::vector<std::pair<std::string, size_t>>& sections() const { return sections_; }
  // "FILE, line N" or "FILE" (line unknown); "" without a file.
  std::string at(std::optional<size_t> line) const;

 private:
  struct KeyLine {
    std::string section, key;
    size_t number;
  };
  std::string file_name_;
  std::vector<std::pair<std::string, size_t>> sections_;
  std::vector<KeyLine> keys_;
};

// What a value of the key should have been ("is not a whole number"), or nothing when it is
// valid by the key's kind and range.
std::optional<std::string> setting_value_problem(const SettingKey& key, const std::string& value);
// "FILE, line N: [section] key 'value' <what>", the form of every message about a value; without
// a file in `origin`, the part after the colon alone.
std::string setting_value_message(const SettingKey& key, const std::string& value, const std::string& what,
                                  const SettingsOrigin& origin);

// Values of one section, typed by the table, defaults where a key is absent. Keys with no
// default stay empty when absent: whether the agent can run without them is for
// settings_problems_of() to say. Throws SettingsError naming the section, the key, the value
// and what was expected (and the file and line when `origin` names a file).
MovraServiceSettings read_movra_service_settings(const SectionMap& section, const SettingsOrigin& origin = {});
TrbonetSettings read_trbonet_settings(const SectionMap& section, const SettingsOrigin& origin = {});

// Everything the agent reads, typed.
struct AgentConfig {
  MovraServiceSettings movra_service;
  TrbonetSettings trbonet;
  AgentSettings agent;
};

// Every problem of the settings against the table, in the table's order: a missing section,
// a required key without a value, a value that is not of its kind or out of its range; then
// each key of the agent's own section "[agent]" that the table does not know (with the known
// key it most likely means, when one is close); then each section whose name is one the agent
// reads, misspelt or written in other capitals ("[Agent]", "[agnet]"), which would otherwise
// leave its settings unread without a word. Each names the file and, where the file has one,
// the line. Unknown keys of the other sections are left alone.
std::vector<std::string> settings_problems_of(const SettingsMap& settings, const SettingsOrigin& origin);

// What the agent runs with but an operator most likely did not mean: a value that is valid but
// makes no sense (a negative number of hours or minutes, a distance that is negative or not
// finite), and a section that neither the agent nor the logging configuration reads. Each
// names the file, the line and the key.
std::vector<std::string> settings_warnings_of(const SettingsMap& settings, const SettingsOrigin& origin);

// The settings typed, after settings_problems_of() found nothing; otherwise throws
// SettingsError with every problem, one a line.
AgentConfig read_agent_config(const SettingsMap& settings, const SettingsOrigin& origin);

}  // namespace mra::common
