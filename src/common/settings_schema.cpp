/*
 * Checks parsed settings against one table of known keys and turns them into typed values.
 * SettingsOrigin scans the file's text a second time, because the parsed map holds no line numbers
 * and the messages need them. read_agent_config() first gathers the problems and throws them
 * together; past that point it fills the typed structs through SectionReader, which takes the
 * written value or the table's default. The reader checks written values again, since the section
 * readers can also be called alone. Warnings are gathered apart and stop nothing here.
 */
#include "common/settings_schema.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "common/logging_config.h"

namespace mra::common {

namespace {

using K = SettingKind;

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// The result is the tail of a sentence that setting_value_message() completes, or nothing when the
// value fits. Text and plain booleans take anything here; an unknown word for a plain boolean
// reads as false later.
std::optional<std::string> setting_value_problem(const SettingKey& k, const std::string& value) {
  switch (k.kind) {
    case K::text:
    case K::boolean:
      return std::nullopt;
    case K::whole: {
      const auto n = read_whole(value);
      if (!n) return "is not a whole number";
      // Both bounds are inclusive and a missing one is open. For time_threshold, 3000000000 parses
      // but is above 2147483647, so the message gives the range from -2147483648 to 2147483647.
      if ((k.min && *n < *k.min) || (k.max && *n > *k.max)) {
        return "is not a whole number from " + std::to_string(k.min.value_or(INT64_MIN)) + " to " +
               std::to_string(k.max.value_or(INT64_MAX));
      }
      return std::nullopt;
    }
    case K::decimal:
      if (!read_decimal(value)) return "is not a decimal number";
      return std::nullopt;
    case K::url:
      // rfind() from position 0 tests for the prefix and looks no further in. Capitals in the
      // scheme are accepted, and so is an empty value, which the check for required keys reports
      // instead.
      if (trim(value).empty() || lower(trim(value)).rfind("https://", 0) == 0) return std::nullopt;
      return "is not an https:// address";
    case K::port: {
      if (trim(value).empty()) return std::nullopt;  // the same as absent
      const auto n = read_whole(value);
      if (!n || *n < 1 || *n > 65535) return "is not a port number (1 to 65535)";
      return std::nullopt;
    }
    case K::strict_boolean: {
      const std::string v = lower(trim(value));
      for (const char* known : {"on", "true", "1", "off", "false", "0"}) {
        if (v == known) return std::nullopt;
      }
      return "is not a boolean (on, true, 1 or off, false, 0)";
    }
    case K::listen_address:
      if (trim(value).empty() || parse_listen_address(value)) return std::nullopt;
      return "is not HOST:PORT (a port from 0 to 65535)";
    case K::choice: {
      const std::string v = lower(trim(value));
      const std::string_view choices = k.choices;
      std::string expected;
      for (size_t from = 0; from <= choices.size();) {
        // min() turns a missing bar into the end of the text; with npos itself, bar + 1 would wrap
        // to 0 and the loop would start over. For bundle|system|both the last piece ends at the
        // size, so the message reads "bundle, system or both".
        const size_t bar = std::min(choices.find('|', from), choices.size());
        const std::string_view one = choices.substr(from, bar - from);
        if (v == one) return std::nullopt;
        if (!expected.empty()) expected += bar == choices.size() ? " or " : ", ";
        expected += one;
        from = bar + 1;
      }
      return "is not " + expected;
    }
  }
  return std::nullopt;
}

std::string setting_value_message(const SettingKey& k, const std::string& value, const std::string& expected,
                                  const SettingsOrigin& origin) {
  // The value goes into the message as written. token, provider_key and password are of the text
  // kind, which setting_value_problem() does not refuse, so the checks here do not quote them;
  // giving them another kind would change that.
  std::string text = std::string("[") + k.section + "] " + k.key + " '" + value + "' " + expected;
  if (origin.file_name().empty()) return text;
  return origin.at(origin.key_line(k.section, k.key)) + ": " + text;
}

namespace {

// The raw value of a table key in `section`: the value written, else the table's default,
// else nothing. Throws SettingsError when the value is not of the key's kind.
class SectionReader {
 public:
  SectionReader(const char* name, const SectionMap& section, const SettingsOrigin& origin)
      : name_(name), section_(section), origin_(origin) {}

  std::optional<std::string> raw(const char* key) const {
    // A key that is not in the table makes setting_key() throw std::out_of_range and not
    // SettingsError: the mistake is then in the calling code, not in the file.
    const SettingKey& k = setting_key(name_, key);
    const auto it = section_.find(key);
    if (it == section_.end()) {
      if (k.fallback == nullptr) return std::nullopt;
      // Defaults are returned without the check below, so a default in the table must itself fit
      // its kind.
      return std::string(k.fallback);
    }
    // An address that is not https:// is refused when the file is checked (start-up, `check`);
    // a client made from a section alone takes it and fails at its first request.
    if (k.kind == K::url) return it->second;
    if (const auto expected = setting_value_problem(k, it->second)) {
      throw SettingsError(setting_value_message(k, it->second, *expected, origin_));
    }
    return it->second;
  }
  // Text values; an empty one counts as absent.
  std::optional<std::string> text(const char* key) const {
    auto v = raw(key);
    if (v && v->empty()) return std::nullopt;
    return v;
  }
  bool boolean(const char* key) const {
    const std::string value = raw(key).value_or("");
    // A switch of our own is read trimmed, as its check is.
    return read_bool(setting_key(name_, key).kind == K::strict_boolean ? trim(value) : value);
  }
  // Both dereferences rest on the table: the key must be of the whole kind and have a default, so
  // that raw() has a value and has already refused one that does not parse. decimal() needs the
  // same of its keys.
  std::int64_t whole(const char* key) const { return *read_whole(*raw(key)); }
  double decimal(const char* key) const { return *read_decimal(*raw(key)); }

 private:
  const char* name_;
  const SectionMap& section_;
  const SettingsOrigin& origin_;
};

}  // namespace

// A row gives section, key, kind, default (nullptr for none), whether the key is required, then
// the lowest and highest whole number and the choices. Keys are written in lower case because the
// parser lowers the file's. The order of the rows is the order in which missing and bad values are
// reported. The list is built at the first call and shared afterwards.
const std::vector<SettingKey>& settings_table() {
  // clang-format off
  static const std::vector<SettingKey> table = {
      {MOVRA_SERVICE_SECTION, "service_url", K::url, nullptr, true},
      {MOVRA_SERVICE_SECTION, "api_path", K::text, "/api/v1.0", false},
      {MOVRA_SERVICE_SECTION, "token", K::text, nullptr, true},
      {MOVRA_SERVICE_SECTION, "provider_key", K::text, nullptr, true},
      {MOVRA_SERVICE_SECTION, "heartbeat_enabled", K::boolean, "True", false},
      {MOVRA_SERVICE_SECTION, "manual_location_is_green", K::boolean, "True", false},
      {MOVRA_SERVICE_SECTION, "catchup_enabled", K::boolean, "false", false},
      {MOVRA_SERVICE_SECTION, "history_hours", K::whole, "2", false},
      // Minutes, handed to each radio's actor as an int.
      {MOVRA_SERVICE_SECTION, "time_threshold", K::whole, "15", false, INT32_MIN, INT32_MAX},
      {MOVRA_SERVICE_SECTION, "radius_threshold", K::decimal, "0.0", false},
      {TRBONET_SECTION, "host", K::text, nullptr, true},
      {TRBONET_SECTION, "port", K::port, nullptr, true},
      {TRBONET_SECTION, "username", K::text, nullptr, true},
      {TRBONET_SECTION, "password", K::text, nullptr, true},
      {AGENT_SECTION, "outbox", K::strict_boolean, "off", false},
      {AGENT_SECTION, "outbox_sync", K::choice, "normal", false, std::nullopt, std::nullopt, "normal|full"},
      {AGENT_SECTION, "status_listen", K::listen_address, "", false},
      {AGENT_SECTION, "connections", K::whole, "1", false, 1, MAX_CONNECTIONS},
      {AGENT_SECTION, "keep_alive", K::strict_boolean, "off", false},
      {AGENT_SECTION, "ca_store", K::choice, "bundle", false, std::nullopt, std::nullopt, "bundle|system|both"},
  };
  // clang-format on
  return table;
}

const SettingKey& setting_key(std::string_view section, std::string_view key) {
  for (const auto& k : settings_table()) {
    if (section == k.section && key == k.key) return k;
  }
  throw std::out_of_range("no setting [" + std::string(section) + "] " + std::string(key));
}

SettingsOrigin::SettingsOrigin(std::string file_name, const std::string& text) : file_name_(std::move(file_name)) {
  std::istringstream in(std::string(without_byte_order_mark(text)));
  std::string line, section;
  for (size_t number = 1; std::getline(in, line); ++number) {
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = t.substr(1, t.size() - 2);
      sections_.emplace_back(section, number);
      continue;
    }
    if (line.find_first_not_of(" \t") != 0) continue;  // a continuation
    const auto sep = t.find_first_of("=:");
    if (sep != std::string::npos) keys_.push_back({section, lower(trim(t.substr(0, sep))), number});
  }
}

std::optional<size_t> SettingsOrigin::section_line(const std::string& name) const {
  for (const auto& [n, number] : sections_) {
    if (n == name) return number;
  }
  return std::nullopt;
}

std::optional<size_t> SettingsOrigin::key_line(const std::string& section, const std::string& key) const {
  // A key missing from the section itself may have been merged in from DEFAULT, so its line is
  // looked for there next. The section comes first because its own value wins in the merge.
  for (const char* where : {section.c_str(), "DEFAULT"}) {
    for (const auto& k : keys_) {
      if (k.section == where && k.key == key) return k.number;
    }
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, size_t>> SettingsOrigin::keys_in(const std::string& section) const {
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& k : keys_) {
    if (k.section == section) out.emplace_back(k.key, k.number);
  }
  return out;
}

std::string SettingsOrigin::at(std::optional<size_t> line) const {
  return line ? file_name_ + ", line " + std::to_string(*line) : file_name_;
}

MovraServiceSettings read_movra_service_settings(const SectionMap& section, const SettingsOrigin& origin) {
  const SectionReader r(MOVRA_SERVICE_SECTION, section, origin);
  MovraServiceSettings s;
  s.service_url = r.text("service_url");
  s.api_path = r.raw("api_path").value_or("");
  // raw() gives the default for a key that is absent, and this line does the same for one that is
  // written but empty.
  if (s.api_path.empty()) s.api_path = setting_key(MOVRA_SERVICE_SECTION, "api_path").fallback;
  s.token = r.text("token");
  s.provider_key = r.text("provider_key");
  s.heartbeat_enabled = r.boolean("heartbeat_enabled");
  s.manual_location_is_green = r.boolean("manual_location_is_green");
  s.catchup_enabled = r.boolean("catchup_enabled");
  s.history_hours = r.whole("history_hours");
  s.time_threshold = r.whole("time_threshold");
  s.radius_threshold = r.decimal("radius_threshold");
  return s;
}

TrbonetSettings read_trbonet_settings(const SectionMap& section, const SettingsOrigin& origin) {
  const SectionReader r(TRBONET_SECTION, section, origin);
  TrbonetSettings s;
  // Taken as written: the SDK gets what the file says, an empty value included.
  s.host = r.raw("host");
  s.port_text = r.raw("port");
  // port_text keeps the value as written, while port is filled from a non-blank one. raw() has
  // already refused a number outside 1 to 65535 or a text that is no number, so this parses.
  if (s.port_text && !trim(*s.port_text).empty()) s.port = read_whole(*s.port_text);
  s.username = r.raw("username");
  s.password = r.raw("password");
  return s;
}

namespace {

// Edits between two names: insertions, deletions, substitutions, and swaps of two neighbours
// (the commonest slip of the fingers: "agnet").
size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i characters of a into the first j of b. Row 0 and
  // column 0 are the cost of starting from nothing or ending with nothing.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap costs one step on top of the cell two back in both directions, and the index tests
      // keep that cell inside the table. For agnet and agent, d[4][4] is d[2][2] + 1 = 1 and the
      // matching t leaves it at 1; without this line the result would be 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The known key of `section` closest to `key`, when it is close enough to be a typo of it.
std::optional<std::string> nearest_key(const std::string& section, const std::string& key) {
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const auto& k : settings_table()) {
    if (section != k.section) continue;
    const size_t d = edit_distance(key, k.key);
    if (!best || d < best_distance) {
      best = k.key;
      best_distance = d;
    }
  }
  // Short names allow 2 edits and longer ones a third of their length: outbox allows 2,
  // status_listen with its 13 characters allows 4. Anything further away gets no suggestion.
  if (best && best_distance <= std::max<size_t>(2, best->size() / 3)) return best;
  return std::nullopt;
}

// The sections whose names the agent itself looks for. The logging configuration's own
// sections (logger_NAME and so on) are not here: one that is missing already fails it.
constexpr const char* READ_SECTIONS[] = {MOVRA_SERVICE_SECTION, TRBONET_SECTION, AGENT_SECTION, "DEFAULT",
                                         "loggers", "handlers", "formatters"};

bool is_read_section(const std::string& name) {
  return std::any_of(std::begin(READ_SECTIONS), std::end(READ_SECTIONS), [&](const char* s) { return name == s; });
}

// The section the agent reads that `name` most likely means: the same in other capitals, or
// one slip away from it.
std::optional<std::string> meant_section(const std::string& name) {
  if (is_read_section(name)) return std::nullopt;
  for (const char* s : READ_SECTIONS) {
    // Capitals cost nothing because both sides are lowered. [default] is 0 edits from DEFAULT and
    // [handler] is 1 from handlers; a name two edits away can at most get a warning from
    // settings_warnings_of().
    if (edit_distance(lower(name), lower(s)) <= 1) return std::string(s);
  }
  return std::nullopt;
}

// The sections of the map with their header lines, in the file's order ("DEFAULT", which the
// map does not hold, included when the file has it).
std::vector<std::pair<std::string, std::optional<size_t>>> sections_in_order(const SettingsMap& settings,
                                                                              const SettingsOrigin& origin) {
  std::vector<std::pair<std::string, std::optional<size_t>>> out;
  for (const auto& [name, line] : origin.sections()) out.emplace_back(name, line);
  for (const auto& [name, values] : settings) {
    // Sections that the file's text does not show, such as those of a map built in code, follow in
    // the map's own order and without a line.
    if (!origin.section_line(name)) out.emplace_back(name, std::nullopt);
  }
  return out;
}

bool is_declared(const std::string& section, const std::string& key) {
  return std::any_of(settings_table().begin(), settings_table().end(),
                     [&](const SettingKey& k) { return section == k.section && key == k.key; });
}

}  // namespace

// Adds to one list and goes on, so that a single run shows the faults together. Three passes
// follow one another: table rows against the map, keys written under the agent's own header, then
// section names.
std::vector<std::string> settings_problems_of(const SettingsMap& settings, const SettingsOrigin& origin) {
  std::vector<std::string> problems;
  const std::string& file = origin.file_name();
  std::vector<std::string> missing_sections;
  for (const auto& k : settings_table()) {
    const auto section = settings.find(k.section);
    if (section == settings.end()) {
      // Only sections with a required key must be there; each is reported once.
      if (k.required && std::find(missing_sections.begin(), missing_sections.end(), k.section) == missing_sections.end()) {
        missing_sections.emplace_back(k.section);
        problems.push_back(file + ": no [" + k.section + "] section");
      }
      continue;
    }
    // DEFAULT is already merged into the parsed sections, so a required key written there counts
    // as present.
    const auto value = section->second.find(k.key);
    if (k.required && (value == section->second.end() || trim(value->second).empty())) {
      // A blank required value is reported as missing, at the section's header line, and the
      // continue spares it a second report on its form.
      problems.push_back(origin.at(origin.section_line(k.section)) + ": [" + k.section + "] has no value for '" +
                         k.key + "'");
      continue;
    }
    if (value == section->second.end()) continue;
    if (const auto expected = setting_value_problem(k, value->second)) {
      problems.push_back(setting_value_message(k, value->second, *expected, origin));
    }
  }
  // A misspelt key of our own section would leave its feature off without a word.
  for (const auto& [key, line] : origin.keys_in(AGENT_SECTION)) {
    // The keys come from the file's text and not from the map, where those merged in from DEFAULT
    // would be reported as unknown to this section.
    if (is_declared(AGENT_SECTION, key)) continue;
    std::string problem = origin.at(line) + ": [" + AGENT_SECTION + "] has no key '" + key + "'";
    if (const auto nearest = nearest_key(AGENT_SECTION, key)) problem += " (did you mean '" + *nearest + "'?)";
    problems.push_back(std::move(problem));
  }
  for (const auto& [name, line] : sections_in_order(settings, origin)) {
    if (const auto meant = meant_section(name)) {
      problems.push_back(origin.at(line) + ": [" + name + "] is not a section the agent reads; did you mean [" + *meant +
                         "]?");
    }
  }
  return problems;
}

std::vector<std::string> settings_warnings_of(const SettingsMap& settings, const SettingsOrigin& origin) {
  std::vector<std::string> warnings;
  // The pointer leads into `settings`, and null means that the key is not there; the table's
  // defaults are not considered.
  const auto value_of = [&](const char* section, const char* key) -> const std::string* {
    const auto s = settings.find(section);
    if (s == settings.end()) return nullptr;
    const auto v = s->second.find(key);
    return v == s->second.end() ? nullptr : &v->second;
  };
  const auto warn = [&](const char* key, const std::string& value, const std::string& what) {
    warnings.push_back(setting_value_message(setting_key(MOVRA_SERVICE_SECTION, key), value, what, origin));
  };
  for (const auto& [key, unit] : {std::pair{"history_hours", "hours of history"}, std::pair{"time_threshold", "minutes"}}) {
    const std::string* value = value_of(MOVRA_SERVICE_SECTION, key);
    if (value == nullptr) continue;
    const auto n = read_whole(*value);
    if (n && *n < 0) warn(key, *value, std::string("is below 0, which makes no sense for ") + unit);
  }
  if (const std::string* value = value_of(MOVRA_SERVICE_SECTION, "radius_threshold")) {
    if (const auto d = read_decimal(*value)) {
      // inf and nan parse as decimals and pass the kind check. They are tested first because nan
      // is not below 0 and would otherwise get no warning.
      if (!std::isfinite(*d)) {
        warn("radius_threshold", *value, "is not a finite number of metres");
      } else if (*d < 0) {
        warn("radius_threshold", *value, "is below 0, which makes no sense for metres");
      }
    }
  }
  // A flush that guards nothing: the outbox is off, so no file is written at all.
  if (const std::string* sync = value_of(AGENT_SECTION, "outbox_sync")) {
    const SettingKey& sync_key = setting_key(AGENT_SECTION, "outbox_sync");
    const std::string* outbox = value_of(AGENT_SECTION, "outbox");
    const SettingKey& outbox_key = setting_key(AGENT_SECTION, "outbox");
    // A bad value for outbox is already reported as a problem, so no guess is made about whether
    // it is off. An absent one is off by the table's default.
    const bool outbox_valid = outbox == nullptr || !setting_value_problem(outbox_key, *outbox);
    if (!setting_value_problem(sync_key, *sync) && outbox_valid && (outbox == nullptr || !read_bool(trim(*outbox)))) {
      warnings.push_back(setting_value_message(sync_key, *sync, "has no effect while outbox is off", origin));
    }
  }
  const std::set<std::string> logging = logging_section_names(settings);
  for (const auto& [name, line] : sections_in_order(settings, origin)) {
    // Names that meant_section() recognises were already reported as problems, with a suggestion,
    // so they get no warning as well.
    if (is_read_section(name) || logging.count(name) != 0 || meant_section(name)) continue;
    warnings.push_back(origin.at(line) + ": section [" + name +
                       "] is read by nothing: neither the agent nor the logging configuration names it");
  }
  return warnings;
}

AgentConfig read_agent_config(const SettingsMap& settings, const SettingsOrigin& origin) {
  // Must run first: MOVRA_SERVICE_SECTION and TRBONET_SECTION have required keys, so a map without
  // either is refused here and the at() calls below find their sections.
  const auto problems = settings_problems_of(settings, origin);
  if (!problems.empty()) {
    std::string text;
    for (const auto& p : problems) text += (text.empty() ? "" : "\n") + p;
    throw SettingsError(text);
  }
  AgentConfig config;
  config.movra_service = read_movra_service_settings(settings.at(MOVRA_SERVICE_SECTION), origin);
  config.trbonet = read_trbonet_settings(settings.at(TRBONET_SECTION), origin);
  config.agent = read_agent_settings(settings);
  return config;
}

AgentSettings read_agent_settings(const SettingsMap& settings) {
  AgentSettings result;
  const auto section = settings.find(AGENT_SECTION);
  // With no section, the initial values of AgentSettings apply and the table's defaults are not
  // consulted, so the two must agree.
  if (section == settings.end()) return result;
  const SettingsOrigin no_file;
  const SectionReader r(AGENT_SECTION, section->second, no_file);
  result.outbox = r.boolean("outbox");
  // The table allows only these two.
  result.outbox_sync = lower(trim(r.raw("outbox_sync").value_or(""))) == "full" ? OutboxSync::full : OutboxSync::normal;
  result.status_listen = trim(r.raw("status_listen").value_or(""));
  // The reader refused a value that is not HOST:PORT: a non-empty one parses.
  if (!result.status_listen.empty()) result.status_address = parse_listen_address(result.status_listen);
  // The table keeps it from 1 to MAX_CONNECTIONS.
  result.connections = static_cast<int>(r.whole("connections"));
  result.keep_alive = r.boolean("keep_alive");
  // The table allows only these three.
  const std::string ca_store = lower(trim(r.raw("ca_store").value_or("")));
  result.ca_store = ca_store == "system" ? CaStore::system : ca_store == "both" ? CaStore::both : CaStore::bundle;
  return result;
}

}  // namespace mra::common
