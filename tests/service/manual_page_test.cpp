// The manual page names the commands the program's usage text names, no more and no fewer.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "service/entry.h"
#include "service/service_control.h"

namespace mra::service {
namespace {

std::string manual_page() {
  std::ifstream in(MRA_MAN_PAGE);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The commands of the usage text: the first words of its indented lines, "start | stop" giving
// each; "(no command)" is the bare program.
std::set<std::string> usage_commands(const std::string& usage) {
  std::set<std::string> commands;
  std::istringstream lines(usage);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) != 0 || line.rfind("  (no command)", 0) == 0) continue;
    const auto end = line.find("  ", 2);
    std::istringstream words(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
    for (std::string word; words >> word;) {
      if (word != "|") commands.insert(word);
    }
  }
  return commands;
}

// The commands of the page: the tag of each entry (".TP" then ".B name") under COMMANDS.
std::set<std::string> page_commands(const std::string& page) {
  const auto begin = page.find("\n.SH COMMANDS\n");
  const auto end = page.find("\n.SH ", begin + 1);
  std::set<std::string> commands;
  std::istringstream lines(page.substr(begin, end - begin));
  bool tag = false;
  for (std::string line; std::getline(lines, line);) {
    if (tag && line.rfind(".B ", 0) == 0) commands.insert(line.substr(3));
    tag = line == ".TP";
  }
  return commands;
}

TEST(ManualPage, NamesTheCommandsOfTheUsageText) {
  const std::string page = manual_page();
  ASSERT_NE(page.find("\n.SH COMMANDS\n"), std::string::npos) << MRA_MAN_PAGE;
  const auto from_usage = usage_commands(USAGE);
  EXPECT_EQ(page_commands(page), from_usage);
  // Every service command is one of them, so neither can drop one the program takes.
  for (const char* verb : {"install", "remove", "start", "stop", "restart", "status"}) {
    ASSERT_TRUE(is_service_verb(verb));
    EXPECT_EQ(from_usage.count(verb), 1u) << verb;
  }
}

TEST(ManualPage, TheUsageTextPointsToIt) {
  const std::string usage = USAGE;
  const std::string last = "See movra-radio-agent(8).\n";
  ASSERT_GE(usage.size(), last.size());
  EXPECT_EQ(usage.substr(usage.size() - last.size()), last);
}

}  // namespace
}  // namespace mra::service
