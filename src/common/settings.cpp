#include "common/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace mra::common {

namespace {

constexpr std::string_view kBlanks = " \t\f\v\r\n";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Offset of the first byte that breaks UTF-8 (overlong forms and surrogates included), or
// npos when the whole text is valid.
size_t first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    size_t extra = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + extra >= s.size()) return i;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return i;
    for (size_t k = 2; k <= extra; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return i;
    }
    i += extra + 1;
  }
  return std::string_view::npos;
}

// Splits on "\n", "\r\n" and a lone "\r", as text-mode reading does.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

[[noreturn]] void fail_at(const std::string& name, size_t line, const std::string& what) {
  throw SettingsError(name + ", line " + std::to_string(line) + ": " + what);
}

// The process's file name, taken before main() runs.
std::string& filename_slot() {
  static std::string name = choose_config_filename(std::getenv("VQR_SETTINGS"));
  return name;
}
const bool filename_taken_at_start = (filename_slot(), true);

}  // namespace

std::string choose_config_filename(const char* vqr_settings) {
  return vqr_settings != nullptr ? std::string(vqr_settings) : std::string("settings.ini");
}

const std::string& config_filename() { return filename_slot(); }

ConfigFilenameOverride::ConfigFilenameOverride(std::string filename) : previous_(filename_slot()) {
  filename_slot() = std::move(filename);
}

ConfigFilenameOverride::~ConfigFilenameOverride() { filename_slot() = std::move(*previous_); }

SettingsMap parse_settings_text(const std::string& text, const std::string& name) {
  if (const size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
    const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(bad), '\n'));
    fail_at(name, line, "not valid UTF-8 text (byte " + std::to_string(bad) + ")");
  }

  SettingsMap sections;
  SectionMap defaults;
  std::set<std::string> seen_sections;
  // The values as lists of lines until the end, when they are joined.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> raw;

  std::string section;  // current section; empty before the first header
  bool in_section = false;
  std::vector<std::string>* value = nullptr;  // value of the last key, for continuations
  size_t indent_level = 0;

  const auto lines = split_lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    const size_t lineno = n + 1;
    const std::string_view line = lines[n];
    const std::string_view stripped = trim(line);
    if (stripped.empty()) {
      // Blank lines inside a value are kept; trailing ones are dropped at the end.
      if (value != nullptr) value->emplace_back();
      continue;
    }
    if (stripped.front() == '#' || stripped.front() == ';') continue;

    const size_t indent = line.find_first_not_of(kBlanks);
    if (value != nullptr && indent > indent_level) {
      value->emplace_back(stripped);
      continue;
    }
    indent_level = indent;

    if (stripped.front() == '[') {
      const size_t close = stripped.rfind(']');
      if (close != std::string_view::npos && close > 1) {
        section = std::string(stripped.substr(1, close - 1));
        if (!seen_sections.insert(section).second) {
          fail_at(name, lineno, "section [" + section + "] appears a second time");
        }
        raw[section];
        in_section = true;
        value = nullptr;
        continue;
      }
    }
    if (!in_section) fail_at(name, lineno, "a setting before the first [section] header");

    const size_t sep = stripped.find_first_of("=:");
    if (sep == std::string_view::npos) {
      fail_at(name, lineno, "not a [section] header, a key = value line, a comment or a continuation");
    }
    const std::string key = lower_ascii(trim(stripped.substr(0, sep)));
    if (key.empty()) fail_at(name, lineno, "a value without a key");
    auto& keys = raw[section];
    if (keys.count(key) != 0) {
      std::string what = "key '" + key;
      what += "' appears a second time in section [" + section + "]";
      fail_at(name, lineno, what);
    }
    value = &keys[key];
    value->emplace_back(trim(stripped.substr(sep + 1)));
  }

  for (auto& [sect, keys] : raw) {
    SectionMap values;
    for (auto& [key, parts] : keys) {
      while (!parts.empty() && parts.back().empty()) parts.pop_back();
      std::string joined;
      for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0) joined += '\n';
        joined += parts[i];
      }
      values.emplace(key, std::move(joined));
    }
    if (sect == "DEFAULT") {
      defaults = std::move(values);
    } else {
      sections.emplace(sect, std::move(values));
    }
  }
  for (auto& [sect, values] : sections) {
    for (const auto& [key, v] : defaults) values.emplace(key, v);  // emplace keeps the section's own
  }
  return sections;
}

SettingsMap parse_settings_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw SettingsError(path + ": cannot open the settings file (" + std::generic_category().message(errno) + ")");
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw SettingsError(path + ": cannot read the settings file");
  return parse_settings_text(text.str(), path);
}

bool MovraRadioAgentConfiguration::ensure_loaded_locked(std::string* failure) {
  if (configdict_) return true;
  try {
    configdict_ = parse_settings_file(config_filename());
    return true;
  } catch (const SettingsError& e) {
    if (failure != nullptr) *failure = e.what();
    return false;
  }
}

SettingsLookup MovraRadioAgentConfiguration::get(const std::string& section) {
  std::lock_guard lock(mutex_);
  std::string failure;
  if (!ensure_loaded_locked(&failure)) {
    if (section.empty()) return {};
    throw SettingsError("no settings for section [" + section + "]: " + failure);
  }
  if (section.empty()) return {nullptr, &*configdict_};
  const auto it = configdict_->find(section);
  return {it == configdict_->end() ? nullptr : &it->second, nullptr};
}

const SettingsMap* MovraRadioAgentConfiguration::get() {
  std::lock_guard lock(mutex_);
  return ensure_loaded_locked(nullptr) ? &*configdict_ : nullptr;
}

const SectionMap& MovraRadioAgentConfiguration::operator[](const std::string& section) const {
  std::lock_guard lock(mutex_);
  if (!configdict_) throw SettingsError("no settings loaded, so no section [" + section + "]");
  const auto it = configdict_->find(section);
  if (it == configdict_->end()) throw SettingsError("no section [" + section + "] in the settings");
  return it->second;
}

void MovraRadioAgentConfiguration::assign(const std::string& section, SectionMap values) {
  std::lock_guard lock(mutex_);
  if (!configdict_) configdict_.emplace();
  (*configdict_)[section] = std::move(values);
}

void MovraRadioAgentConfiguration::set(SettingsMap map) {
  std::lock_guard lock(mutex_);
  configdict_ = std::move(map);
}

void MovraRadioAgentConfiguration::set_section(const SettingsMap& sections) {
  std::lock_guard lock(mutex_);
  if (!configdict_) configdict_.emplace();
  for (const auto& [name, values] : sections) (*configdict_)[name] = values;
}

void MovraRadioAgentConfiguration::load(const std::string& /*ignored_section*/) {
  std::lock_guard lock(mutex_);
  try {
    configdict_ = parse_settings_file(config_filename());
  } catch (const SettingsError&) {
    // A bad file keeps the settings in use.
  }
}

void MovraRadioAgentConfiguration::reset() {
  std::lock_guard lock(mutex_);
  configdict_.reset();
}

bool read_bool(const std::string& value) {
  const std::string v = lower_ascii(value);
  return v == "on" || v == "true" || v == "1";
}

std::optional<long long> read_whole(const std::string& value) {
  std::string_view t = trim(value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  long long n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<double> read_decimal(const std::string& value) {
  std::string_view t = trim(value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  double d = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return d;
}

std::string value_or(const SectionMap& section, const std::string& key, const std::string& fallback) {
  const auto it = section.find(key);
  return it == section.end() ? fallback : it->second;
}

}  // namespace mra::common
