#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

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

// The settings file name: $VQR_SETTINGS if set (even when empty), else "settings.ini";
// taken once, at the first call.
const std::string& config_filename();

// The process's settings, read from config_filename() on first lookup and kept.
class MovraRadioAgentConfiguration {
 public:
  static MovraRadioAgentConfiguration& instance();

  // With a section name: that section (the held map itself), or nullptr when the file has
  // none. Without one (or with ""): the whole map, or nullptr. Reads the file first when no
  // map is held; a failed read is dropped and leaves no map held.
  const SectionMap* get(const std::string& section);
  const SettingsMap* get();

  // Indexing: throws SettingsError when no map is held or the section is missing.
  const SectionMap& operator[](const std::string& section) const;
  void assign(const std::string& section, SectionMap values);
  void set(SettingsMap map);
  void set_section(const SettingsMap& sections);
  // Reads the file again; on failure the held map stays and nothing is reported.
  void load(const std::string& ignored_section = {});
  // Back to "no map held" (tests).
  void reset();

 private:
  MovraRadioAgentConfiguration() = default;
  std::optional<SettingsMap> configdict_;
};

// Reads and parses a settings file by the INI rules; throws SettingsError naming the file and
// the line at fault.
SettingsMap parse_settings_file(const std::string& path);
SettingsMap parse_settings_text(const std::string& text, const std::string& name);

// Value readers shared by every Part that reads a key.
bool read_bool(const std::string& value);        // "on", "true", "1" in any case
std::optional<long long> read_whole(const std::string& value);  // trimmed decimal
std::optional<double> read_decimal(const std::string& value);   // trimmed decimal

// A key's value or `fallback` when the section lacks it.
std::string value_or(const SectionMap& section, const std::string& key, const std::string& fallback);

}  // namespace mra::common
