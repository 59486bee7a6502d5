#include "service/check.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include "common/agent_settings.h"
#include "common/logging_config.h"
#include "service/startup.h"
#include "service/status_reporting.h"
#include "trbonet/assemblies.h"

namespace mra::service {

namespace {

std::string trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Where sections and keys are in the file's text, for messages that point at a line.
class SettingsLines {
 public:
  explicit SettingsLines(const std::string& text) {
    std::istringstream in(text);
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

  std::optional<size_t> section(const std::string& name) const {
    for (const auto& [n, number] : sections_) {
      if (n == name) return number;
    }
    return std::nullopt;
  }

  // The key's line in its section, else in "DEFAULT", which lends its keys to every section.
  std::optional<size_t> key(const std::string& section, const std::string& key) const {
    for (const char* where : {section.c_str(), "DEFAULT"}) {
      for (const auto& k : keys_) {
        if (k.section == where && k.key == key) return k.number;
      }
    }
    return std::nullopt;
  }

 private:
  struct KeyLine {
    std::string section, key;
    size_t number;
  };
  std::vector<std::pair<std::string, size_t>> sections_;
  std::vector<KeyLine> keys_;
};

std::string at(const std::string& file, std::optional<size_t> line) {
  return line ? file + ", line " + std::to_string(*line) : file;
}

// The logging configuration's failure names sections in brackets, the one at fault first;
// point at the first of them that the file has.
std::string logging_problem(const std::string& what, const SettingsLines& lines, const std::string& file) {
  const std::string prefix = file + ": ";
  const std::string rest = what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
  std::optional<size_t> line;
  for (auto open = rest.find('['); open != std::string::npos && !line; open = rest.find('[', open + 1)) {
    const auto close = rest.find(']', open);
    if (close == std::string::npos) break;
    line = lines.section(rest.substr(open + 1, close - open - 1));
  }
  return at(file, line) + ": logging: " + rest;
}

}  // namespace

const std::vector<RequiredSection>& required_settings() {
  static const std::vector<RequiredSection> required = {
      {"movra_service", {"service_url", "token", "provider_key"}},
      {"trbonet", {"host", "port", "username", "password"}},
  };
  return required;
}

std::vector<std::string> settings_problems(const common::SettingsMap& settings, const std::string& text,
                                           const std::string& file_name) {
  std::vector<std::string> problems;
  const SettingsLines lines(text);

  for (const auto& required : required_settings()) {
    const auto section = settings.find(required.name);
    if (section == settings.end()) {
      problems.push_back(file_name + ": no [" + required.name + "] section");
      continue;
    }
    for (const char* key : required.keys) {
      const auto value = section->second.find(key);
      if (value == section->second.end() || trim(value->second).empty()) {
        problems.push_back(at(file_name, lines.section(required.name)) + ": [" + required.name + "] has no value for '" +
                           key + "'");
      }
    }
  }

  // Values that the agent reads as numbers or as an address and cannot start with otherwise.
  const auto value_problem = [&](const char* section_name, const char* key, const std::string& why) {
    problems.push_back(at(file_name, lines.key(section_name, key)) + ": [" + section_name + "] " + key + " " + why);
  };
  const auto value_of = [&](const char* section_name, const char* key) -> std::optional<std::string> {
    const auto section = settings.find(section_name);
    if (section == settings.end()) return std::nullopt;
    const auto value = section->second.find(key);
    if (value == section->second.end()) return std::nullopt;
    return value->second;
  };
  if (const auto port = value_of("trbonet", "port"); port && !trim(*port).empty()) {
    const auto n = common::read_whole(*port);
    if (!n || *n < 1 || *n > 65535) value_problem("trbonet", "port", "'" + *port + "' is not a port number (1 to 65535)");
  }
  for (const char* key : {"history_hours", "time_threshold"}) {
    if (const auto v = value_of("movra_service", key); v && !common::read_whole(*v)) {
      value_problem("movra_service", key, "'" + *v + "' is not a whole number");
    }
  }
  if (const auto v = value_of("movra_service", "radius_threshold"); v && !common::read_decimal(*v)) {
    value_problem("movra_service", "radius_threshold", "'" + *v + "' is not a decimal number");
  }
  if (const auto url = value_of("movra_service", "service_url"); url && !trim(*url).empty()) {
    if (lower(trim(*url)).rfind("https://", 0) != 0) {
      value_problem("movra_service", "service_url", "'" + *url + "' is not an https:// address");
    }
  }

  // The section of our own: each key through the parser start-up uses, so that both agree.
  if (const auto agent = settings.find(common::AGENT_SECTION); agent != settings.end()) {
    for (const auto& [key, value] : agent->second) {
      try {
        common::read_agent_settings(common::SettingsMap{{common::AGENT_SECTION, common::SectionMap{{key, value}}}});
      } catch (const common::SettingsError& e) {
        problems.push_back(at(file_name, lines.key(common::AGENT_SECTION, key)) + ": " + e.what());
      }
    }
  }

  try {
    common::configure_logging(settings, file_name);
  } catch (const common::SettingsError& e) {
    problems.push_back(logging_problem(e.what(), lines, file_name));
  }
  return problems;
}

int run_check(std::ostream& out) {
  std::vector<std::string> problems;
  // Reported, but the agent runs with them, so they leave the exit status alone.
  std::vector<std::string> warnings;
  const std::string file_name = common::config_filename();
  out << "Checking " << file_name << " and the SDK modules in " << trbonet::TRBONET_LIBS_PATH << std::endl;

  std::ifstream in(file_name, std::ios::binary);
  if (!in) {
    problems.push_back(file_name + ": cannot be read");
  } else {
    std::ostringstream text;
    text << in.rdbuf();
    if (auto problem = settings_permission_problem(file_name)) warnings.push_back(std::move(*problem));
    try {
      const common::SettingsMap settings = common::parse_settings_text(text.str(), file_name);
      const auto found = settings_problems(settings, text.str(), file_name);
      problems.insert(problems.end(), found.begin(), found.end());
    } catch (const common::SettingsError& e) {
      problems.push_back(e.what());
    }
  }

  try {
    trbonet::load_assemblies();
  } catch (const std::exception& e) {
    problems.push_back(std::string(trbonet::TRBONET_LIBS_PATH) + ": " + e.what());
  }

  for (const auto& p : warnings) out << "problem: " << p << "\n";
  for (const auto& p : problems) out << "problem: " << p << "\n";
  const std::size_t found = problems.size() + warnings.size();
  if (found == 0) {
    out << "check: no problems found" << std::endl;
    return 0;
  }
  out << "check: " << found << (found == 1 ? " problem" : " problems") << " found";
  if (problems.empty()) out << "; none stops the agent";
  out << std::endl;
  return problems.empty() ? 0 : 1;
}

}  // namespace mra::service
