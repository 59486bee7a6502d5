/*
 * Turns an INI file into a map of sections and keeps one copy of it for lookups. The name comes
 * from a process-wide slot; the text is checked for kind and size, read, split into lines, parsed
 * into lists of value lines, joined, and merged with the DEFAULT section. The configuration object
 * holds the result behind a mutex and loads it at the first lookup, so a failed load leaves it
 * empty and the next lookup tries again. Lookups hand out pointers into the held map, so a section
 * pointer must not be used after set(), reset() or a successful load().
 */
#include "common/settings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace mra::common {

namespace {

// Line breaks belong here because trim() also gets finished values: a key with nothing after its
// equals sign and 5 on an indented line below is held as a line break and 5, and read_whole() must
// still see 5.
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
      // After E0 a second byte below A0 would encode something under U+0800, which fits in two
      // bytes; after ED one above 9F would be a surrogate, U+D800 to U+DFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      // After F0 a second byte below 90 would mean a value under U+10000, which fits in three
      // bytes; after F4 one above 8F would pass U+10FFFF, the last code point.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // i + extra is the index of the character's last byte. This catches a character cut short by
    // the end of the line and keeps the reads below inside it.
    if (i + extra >= s.size()) return i;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return i;
    for (size_t k = 2; k <= extra; ++k) {
      if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return i;
    }
    i += extra + 1;
  }
  return std::string_view::npos;
}

// The column an editor shows for the byte at `offset` of a line whose bytes before it are
// valid UTF-8: characters, not bytes, counted from 1.
size_t column_of(std::string_view line, size_t offset) {
  size_t column = 1;
  for (size_t i = 0; i < offset; ++i) {
    // Continuation bytes have the form 10xxxxxx and add no column. For the bytes C3 A9 3D and a
    // bad byte at offset 3, C3 and 3D count, so the column is 3.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

// Splits on "\n", "\r\n" and a lone "\r", as text-mode reading does.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. Blank lines are kept so that index + 1
  // is the line number; a line break at the very end adds no empty line.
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

// Where the parse's faults go: thrown at the first, or listed up to a limit.
class Faults {
 public:
  // A binary file would give a fault a line; past this many the rest are summed up.
  static constexpr size_t LIMIT = 25;

  Faults(const std::string& name, std::vector<std::string>* list) : name_(name), list_(list) {}

  // Records the fault; false when the parse should stop (the list is full).
  bool add(size_t line, const std::string& what) {
    std::string text = name_ + ", line " + std::to_string(line) + ": " + what;
    if (list_ == nullptr) throw SettingsError(text);
    // The first 25 faults are stored and return true. The 26th adds the summing-up line instead of
    // itself and moves the count past the limit, so the next test returns false; the list grows by
    // 26 entries at most.
    if (count_ == LIMIT) {
      list_->push_back(name_ + ": more faults after line " + std::to_string(line) + " are not listed");
      ++count_;
    }
    if (count_ > LIMIT) return false;
    list_->push_back(std::move(text));
    ++count_;
    return true;
  }

 private:
  const std::string& name_;
  std::vector<std::string>* list_;
  size_t count_ = 0;
};

std::string hex_byte(unsigned char c) {
  static constexpr char digits[] = "0123456789ABCDEF";
  return std::string("0x") + digits[c >> 4] + digits[c & 0xF];
}

// The process's file name, taken before main() runs.
std::string& filename_slot() {
  static std::string name = choose_config_filename(std::getenv("VQR_SETTINGS"));
  return name;
}
// The comma expression is here for its call, which fills the slot. Without it the variable would
// be read at the first lookup, when the environment might have changed.
const bool filename_taken_at_start = (filename_slot(), true);

}  // namespace

std::string choose_config_filename(const char* vqr_settings) {
  return vqr_settings != nullptr ? std::string(vqr_settings) : std::string("settings.ini");
}

const std::string& config_filename() { return filename_slot(); }

// The old name is copied in the initialiser list, before the body replaces it. Nested overrides
// must end in reverse order to bring back the first name.
ConfigFilenameOverride::ConfigFilenameOverride(std::string filename) : previous_(filename_slot()) {
  filename_slot() = std::move(filename);
}

ConfigFilenameOverride::~ConfigFilenameOverride() { filename_slot() = std::move(*previous_); }

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

SettingsMap parse_settings_text(const std::string& whole_text, const std::string& name,
                                std::vector<std::string>* problems) {
  Faults faults(name, problems);
  SettingsMap sections;
  SectionMap defaults;
  std::set<std::string> seen_sections;
  // The values as lists of lines until the end, when they are joined.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> raw;
  // Where the lines of a repeated section or key go when the faults are listed: nowhere.
  std::vector<std::string> discarded;

  std::string section;  // current section; empty before the first header
  bool in_section = false;
  bool section_repeated = false;
  // Points into a vector held by `raw`, or at `discarded`. std::map does not move its elements on
  // insertion, so the pointer stays good while other keys are added.
  std::vector<std::string>* value = nullptr;  // value of the last key, for continuations
  size_t indent_level = 0;

  const auto lines = split_lines(without_byte_order_mark(whole_text));
  for (size_t n = 0; n < lines.size(); ++n) {
    const size_t lineno = n + 1;
    const std::string_view line = lines[n];
    if (const size_t bad = first_invalid_utf8(line); bad != std::string_view::npos) {
      if (!faults.add(lineno, "not valid UTF-8 text at column " + std::to_string(column_of(line, bad)) + " (byte " +
                                  hex_byte(static_cast<unsigned char>(line[bad])) + "); save the file as UTF-8")) {
        break;
      }
      // The broken line may have been a key, so indented lines below it must not be joined to the
      // key above it.
      value = nullptr;
      continue;
    }
    const std::string_view stripped = trim(line);
    if (stripped.empty()) {
      // Blank lines inside a value are kept; trailing ones are dropped at the end.
      if (value != nullptr) value->emplace_back();
      continue;
    }
    // A comment line leaves `value` alone, so a value can go on below it. The mark counts only at
    // the start of a line: `key = a ; b` has the value `a ; b`.
    if (stripped.front() == '#' || stripped.front() == ';') continue;

    const size_t indent = line.find_first_not_of(kBlanks);
    // Tested before headers and keys, so an indented `[x]` or `a = b` under a key is part of its
    // value. With the key at indent 0, one blank is enough.
    if (value != nullptr && indent > indent_level) {
      value->emplace_back(stripped);
      continue;
    }
    indent_level = indent;
    value = nullptr;

    if (stripped.front() == '[') {
      // The last bracket ends the name and what follows it is dropped: `[a]b] note` gives `a]b`.
      // For `[]` close is 1, so the line goes on to be judged as a key line.
      const size_t close = stripped.rfind(']');
      if (close != std::string_view::npos && close > 1) {
        section = std::string(stripped.substr(1, close - 1));
        in_section = true;
        section_repeated = !seen_sections.insert(section).second;
        if (section_repeated && !faults.add(lineno, "section [" + section + "] appears a second time")) break;
        raw[section];
        continue;
      }
    }
    if (!in_section) {
      if (!faults.add(lineno, "a setting before the first [section] header")) break;
      continue;
    }

    const size_t sep = stripped.find_first_of("=:");
    if (sep == std::string_view::npos) {
      if (!faults.add(lineno, "not a [section] header, a key = value line, a comment or a continuation")) break;
      continue;
    }
    const std::string key = lower_ascii(trim(stripped.substr(0, sep)));
    if (key.empty()) {
      if (!faults.add(lineno, "a value without a key")) break;
      continue;
    }
    // Set before the duplicate checks, so that indented lines under a rejected key go into
    // `discarded` and are neither added to another value nor reported as faults.
    discarded.clear();
    value = &discarded;
    if (section_repeated) continue;  // the repeated header was the fault
    auto& keys = raw[section];
    if (keys.count(key) != 0) {
      std::string what = "key '" + key;
      what += "' appears a second time in section [" + section + "]";
      if (!faults.add(lineno, what)) break;
      continue;
    }
    value = &keys[key];
    value->emplace_back(trim(stripped.substr(sep + 1)));
  }

  for (auto& [sect, keys] : raw) {
    SectionMap values;
    // The lines `k = a`, blank, indented `b`, blank are held as a, empty, b, empty. The last empty
    // part is dropped and the rest joined with line breaks, which keeps the blank line in the
    // middle.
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
    // A key written with an empty value also counts as the section's own and hides the default.
    for (const auto& [key, v] : defaults) values.emplace(key, v);  // emplace keeps the section's own
  }
  return sections;
}

namespace {

namespace fs = std::filesystem;

// What a file that is not a regular one is, for the message that refuses it.
std::string kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory: return "a directory";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::fifo: return "a named pipe";
    case fs::file_type::socket: return "a socket";
    default: return "not a regular file";
  }
}

// "38.2 MiB", "0.9 MiB".
std::string mebibytes(std::uintmax_t bytes) {
  constexpr std::uintmax_t MiB = 1024 * 1024;
  // Multiplies before dividing so that whole-number arithmetic keeps one decimal, rounded down:
  // 1572864 bytes leave a remainder of 524288, and that times 10 over 1048576 is 5, giving 1.5
  // MiB.
  return std::to_string(bytes / MiB) + "." + std::to_string(bytes % MiB * 10 / MiB) + " MiB";
}

}  // namespace

std::string read_settings_file(const std::string& path) {
  if (path.empty()) {
    throw SettingsError("VQR_SETTINGS is set but empty: name the settings file there, or unset it to read settings.ini");
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(path), ec);
  // The working directory is the program directory by the time anything reads the file.
  const std::string tried = fs::path(path).is_absolute() || ec
                                ? std::string()
                                : " (tried " + absolute.string() + ": a relative name is taken from the program directory)";
  const auto fail = [&](const std::string& what) -> SettingsError { return SettingsError(path + ": " + what + tried); };

  // Asked before opening, since opening a pipe could block. status() follows links, so a link to a
  // regular file is accepted.
  const fs::file_status status = fs::status(path, ec);
  if (ec) throw fail("cannot be read: " + ec.message());
  if (status.type() != fs::file_type::regular) {
    throw fail("is " + kind_of(status.type()) + ", not a settings file");
  }
  const std::string too_large =
      "is larger than the " + mebibytes(MAX_SETTINGS_FILE_BYTES) + " a settings file may be";
  const std::uintmax_t size = fs::file_size(path, ec);
  if (!ec && size > MAX_SETTINGS_FILE_BYTES) throw fail(too_large + " (" + mebibytes(size) + ")");

  std::ifstream in(path, std::ios::binary);
  if (!in) throw fail("cannot be read: " + std::generic_category().message(errno));
  // Read to the limit and no further, should the file grow after its size was looked at.
  std::string text(static_cast<size_t>(MAX_SETTINGS_FILE_BYTES) + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) throw fail("cannot be read: " + std::generic_category().message(errno));
  text.resize(static_cast<size_t>(in.gcount()));
  // The buffer is one byte larger than the limit, so 1048577 bytes read prove the file too large,
  // while a file of exactly 1048576 passes.
  if (text.size() > MAX_SETTINGS_FILE_BYTES) throw fail(too_large);
  text.shrink_to_fit();
  return text;
}

SettingsMap parse_settings_file(const std::string& path) { return parse_settings_text(read_settings_file(path), path); }

// The caller must hold mutex_, which is not recursive, so this must not lock it again. The map is
// assigned after a complete parse; a throw leaves none held and the next call reads the file
// again.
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
  // Starting an empty map also counts as loaded: later lookups see what was put in and do not read
  // the file.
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
  // The value is not trimmed, and an unknown word such as yes reads as false.
  const std::string v = lower_ascii(value);
  return v == "on" || v == "true" || v == "1";
}

std::optional<long long> read_whole(const std::string& value) {
  std::string_view t = trim(value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  long long n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The number must use up the whole text: 12x stops early and is refused, and a value too big for
  // long long comes back as an error code.
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<double> read_decimal(const std::string& value) {
  std::string_view t = trim(value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  // from_chars ignores the locale and also takes exponents, inf and nan, so a caller that needs a
  // finite number must test for it.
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
