#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace mra::testing {

// The value of the sample of `name` whose labels include every one of `labels`, read from
// Prometheus exposition text; nothing when there is no such sample.
inline std::optional<double> sample(const std::string& text, const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& labels = {}) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    const std::string series = line.substr(0, space);
    if (series != name && series.rfind(name + "{", 0) != 0) continue;
    bool all = true;
    for (const auto& [key, value] : labels) {
      std::string pair = key;
      pair += "=\"" + value + "\"";
      if (series.find(pair) == std::string::npos) all = false;
    }
    if (all) return std::stod(line.substr(space + 1));
  }
  return std::nullopt;
}

}  // namespace mra::testing
