#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mra::common {

// A section: key (lower-cased) to raw value text.
using SectionMap = std::map<std::string, std::string>;
// The whole file: section name to section, "DEFAULT" merged into every other section.
using SettingsMap = std::map<std::string, SectionMap>;

// The settings file could not be read, or a lookup found no section.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings file name: $VQR_SETTINGS if it was set when the process started (even when
// empty), else "settings.ini".
const std::string& config_filename();
// The rule behind config_filename(), for a given value of the variable (nullptr: unset).
std::string choose_config_filename(const char* vqr_settings);

// Points config_filename() elsewhere for the life of the object (tests only; production
// code never changes the name taken at start).
class ConfigFilenameOverride {
 public:
  explicit ConfigFilenameOverride(std::string filename);
  ~ConfigFilenameOverride();
  ConfigFilenameOverride(const ConfigFilenameOverride&) = delete;
  ConfigFilenameOverride& operator=(const ConfigFilenameOverride&) = delete;

 private:
  std::optional<std::string> previous_;
};

// What a lookup by name found. A section name gives that section (or none); an empty name
// gives the whole map (or none), like get() without a name. Callers that name a section read
// the result as the section pointer.
struct SettingsLookup {
  const SectionMap* section = nullptr;
  const SettingsMap* whole = nullptr;

  operator const SectionMap*() const { return section; }
  const SectionMap* operator->() const { return section; }
};

// The process's settings, read from config_filename() on first lookup and kept. The
// composition root owns the one the agent runs with and hands each part its typed values.
class MovraRadioAgentConfiguration {
 public:
  MovraRadioAgentConfiguration() = default;
  explicit MovraRadioAgentConfiguration(SettingsMap map) : configdict_(std::move(map)) {}
  MovraRadioAgentConfiguration(const MovraRadioAgentConfiguration&) = delete;
  MovraRadioAgentConfiguration& operator=(const MovraRadioAgentConfiguration&) = delete;

  // With a section name: that section (the held map itself), or none when the file has
  // none. Reads the file first when no map is held; when that read fails no map is held and
  // the lookup throws SettingsError with the reason. With an empty name: the whole map, as
  // get() gives it, and never a throw.
  SettingsLookup get(const std::string& section);
  // The whole map (every section, the logging ones included, no "DEFAULT"), or nullptr when
  // the file cannot be read.
  const SettingsMap* get();

  // Indexing: throws SettingsError when no map is held or the section is missing. Never
  // reads the file.
  const SectionMap& operator[](const std::string& section) const;
  // Item assignment: puts the section into the held map, replacing one of the same name.
  void assign(const std::string& section, SectionMap values);
  // Replaces the held map; later lookups use it and do not read the file.
  void set(SettingsMap map);
  // Each given section replaces the held one of the same name; the others stay.
  void set_section(const SettingsMap& sections);
  // Reads the file again; on failure the held map stays and nothing is reported.
  void load(const std::string& ignored_section = {});
  // Back to "no map held" (tests).
  void reset();

 private:
  bool ensure_loaded_locked(std::string* failure);

  mutable std::mutex mutex_;
  std::optional<SettingsMap> configdict_;
};

// The largest settings file read. A real one is a few kilobytes; the limit keeps a wrong name
// (a log, a disk image) from taking the memory and the time of the start.
inline constexpr std::uintmax_t MAX_SETTINGS_FILE_BYTES = 1024 * 1024;

// The text of the settings file `path`. Only a regular file of at most
// MAX_SETTINGS_FILE_BYTES is read: a device (/dev/zero), a pipe or a directory is refused at
// once, so that a wrong name can never block the start or fill the memory. Throws
// SettingsError naming the path as given, the absolute path tried and the system's reason.
std::string read_settings_file(const std::string& path);

// Reads and parses a settings file by the INI rules; throws SettingsError naming the file and
// the line at fault.
SettingsMap parse_settings_file(const std::string& path);
// Parses settings text. Without `problems` the first fault throws SettingsError; with it, each
// fault (naming the file, the line and the column where that helps) is added there, its line is
// left out of the result, and the parse goes on, so that one run can list them all. A UTF-8
// byte-order mark at the start (Notepad writes one) is skipped.
SettingsMap parse_settings_text(const std::string& text, const std::string& name,
                                std::vector<std::string>* problems = nullptr);

// `text` without a UTF-8 byte-order mark at its start.
std::string_view without_byte_order_mark(std::string_view text);

// Value readers shared by every Part that reads a key.
bool read_bool(const std::string& value);                       // "on", "true", "1" in any case
std::optional<long long> read_whole(const std::string& value);  // trimmed decimal
std::optional<double> read_decimal(const std::string& value);   // trimmed decimal

// A key's value or `fallback` when the section lacks it.
std::string value_or(const SectionMap& section, const std::string& key, const std::string& fallback);

}  // namespace mra::common
