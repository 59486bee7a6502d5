#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <string>
#include <vector>

#include "common/log.h"
#include "common/settings.h"
#include "service/check.h"
#include "service/startup.h"

namespace mra::service {
namespace {

const char* const LOGGING = R"(
[loggers]
keys = root

[handlers]
keys = console

[formatters]
keys = plain

[logger_root]
level = INFO
handlers = console

[handler_console]
class = StreamHandler
level = INFO
formatter = plain
args = (sys.stderr,)

[formatter_plain]
format = %(message)s
)";

const char* const COMPLETE = R"([movra_service]
service_url = https://127.0.0.1:8443
token = t0ken
provider_key = key

[trbonet]
host = 127.0.0.1
port = 4020
username = agent
password = secret
)";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

std::vector<std::string> problems_of(const std::string& text) {
  const auto settings = common::parse_settings_text(text, "settings.ini");
  auto problems = settings_problems(settings, text, "settings.ini");
  log::reset();  // the check applied the file's logging configuration
  return problems;
}

TEST(SettingsProblems, CompleteFileHasNone) {
  EXPECT_EQ(problems_of(std::string(COMPLETE) + LOGGING), std::vector<std::string>{});
  EXPECT_EQ(problems_of(std::string(COMPLETE) + "\n[agent]\nstatus_listen = 127.0.0.1:0\n" + LOGGING),
            std::vector<std::string>{});
}

TEST(SettingsPermissions, AFileOthersMayReadOrWriteIsReportedByItsName) {
  const std::string file = ::testing::TempDir() + "/perm-" + std::to_string(::getpid()) + ".ini";
  std::ofstream(file) << COMPLETE;
  const std::string expected = file + " is readable by other users; it holds the dispatch password and the Movra "
                               "token (chmod 600 " + file + ")";
  for (const auto mode : {0644, 0640, 0604, 0620, 0602}) {
    ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
    EXPECT_EQ(settings_permission_problem(file), expected) << std::oct << mode;
  }
  for (const auto mode : {0600, 0400}) {
    ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
    EXPECT_EQ(settings_permission_problem(file), std::nullopt) << std::oct << mode;
  }
  std::remove(file.c_str());
}

struct ProblemCase {
  const char* name;
  std::string text;
  std::string expected;
};

void PrintTo(const ProblemCase& c, std::ostream* os) { *os << c.name; }

class SettingsProblemsTable : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(SettingsProblemsTable, NamesFileLineAndWhat) {
  const auto problems = problems_of(GetParam().text);
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsProblemsTable,
    ::testing::Values(
        ProblemCase{"missing_key", replaced(std::string(COMPLETE) + LOGGING, "token = t0ken\n", ""),
                    "settings.ini, line 1: [movra_service] has no value for 'token'"},
        ProblemCase{"empty_key", replaced(std::string(COMPLETE) + LOGGING, "password = secret", "password ="),
                    "settings.ini, line 6: [trbonet] has no value for 'password'"},
        ProblemCase{"missing_section",
                    replaced(std::string(COMPLETE) + LOGGING,
                             "[trbonet]\nhost = 127.0.0.1\nport = 4020\nusername = agent\npassword = secret\n", ""),
                    "settings.ini: no [trbonet] section"},
        ProblemCase{"port_not_a_number", replaced(std::string(COMPLETE) + LOGGING, "port = 4020", "port = 40x0"),
                    "settings.ini, line 8: [trbonet] port '40x0' is not a port number (1 to 65535)"},
        ProblemCase{"port_from_default",
                    "[DEFAULT]\nport = 99999\n\n" + replaced(std::string(COMPLETE) + LOGGING, "port = 4020\n", ""),
                    "settings.ini, line 2: [trbonet] port '99999' is not a port number (1 to 65535)"},
        ProblemCase{"history_hours", replaced(std::string(COMPLETE) + LOGGING, "provider_key = key", "provider_key = key\nhistory_hours = two"),
                    "settings.ini, line 5: [movra_service] history_hours 'two' is not a whole number"},
        ProblemCase{"agent_switch_not_a_boolean", "[agent]\noutbox = yes\n\n" + std::string(COMPLETE) + LOGGING,
                    "settings.ini, line 2: [agent] outbox 'yes' is not a boolean (on, true, 1 or off, false, 0)"},
        ProblemCase{"plain_http", replaced(std::string(COMPLETE) + LOGGING, "https://", "http://"),
                    "settings.ini, line 2: [movra_service] service_url 'http://127.0.0.1:8443' is not an https:// address"},
        ProblemCase{"status_listen_without_port",
                    replaced(std::string(COMPLETE) + LOGGING, "[trbonet]", "[agent]\nstatus_listen = 127.0.0.1\n\n[trbonet]"),
                    "settings.ini, line 7: [agent] status_listen '127.0.0.1' is not HOST:PORT (a port from 0 to 65535)"},
        ProblemCase{"status_listen_port_too_big",
                    replaced(std::string(COMPLETE) + LOGGING, "[trbonet]", "[agent]\nstatus_listen = localhost:70000\n\n[trbonet]"),
                    "settings.ini, line 7: [agent] status_listen 'localhost:70000' is not HOST:PORT (a port from 0 to 65535)"},
        ProblemCase{"logging_handler_missing", replaced(std::string(COMPLETE) + LOGGING, "[handler_console]", "[handler_other]"),
                    "settings.ini, line 15: logging: the logging configuration needs a [handler_console] section "
                    "(named in [handlers])"},
        ProblemCase{"logging_bad_level", replaced(std::string(COMPLETE) + LOGGING, "level = INFO\nhandlers", "level = LOUD\nhandlers"),
                    "settings.ini, line 21: logging: [logger_root] level 'LOUD' is not one of DEBUG, INFO, WARNING, "
                    "ERROR, CRITICAL, NOTSET or their numbers"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mra::service
