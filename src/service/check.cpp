#include "service/check.h"

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include "common/logging_config.h"
#include "common/settings_schema.h"
#include "service/startup.h"
#include "trbonet/assemblies.h"

namespace mra::service {

namespace {

// The logging configuration's failure names sections in brackets, the one at fault first;
// point at the first of them that the file has.
std::string logging_problem(const std::string& what, const common::SettingsOrigin& origin) {
  const std::string& file = origin.file_name();
  const std::string prefix = file + ": ";
  const std::string rest = what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
  std::optional<size_t> line;
  for (auto open = rest.find('['); open != std::string::npos && !line; open = rest.find('[', open + 1)) {
    const auto close = rest.find(']', open);
    if (close == std::string::npos) break;
    line = origin.section_line(rest.substr(open + 1, close - open - 1));
  }
  return origin.at(line) + ": logging: " + rest;
}

}  // namespace

std::vector<std::string> settings_problems(const common::SettingsMap& settings, const std::string& text,
                                           const std::string& file_name) {
  const common::SettingsOrigin origin(file_name, text);
  // The table's rules, the very ones start-up applies.
  std::vector<std::string> problems = common::settings_problems_of(settings, origin);
  try {
    common::configure_logging(settings, file_name);
  } catch (const common::SettingsError& e) {
    problems.push_back(logging_problem(e.what(), origin));
  }
  return problems;
}

int run_check(std::ostream& out) {
  std::vector<std::string> problems;
  // Reported, but the agent runs with them, so they leave the exit status alone.
  std::vector<std::string> warnings;
  const std::string& file_name = common::config_filename();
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
