/*
 * Drives configure_logging from an INI layout through to the bytes that reach the console and the
 * log files, then tests the parts below it: the percent-style formatter, the literal parser for
 * handler arguments, and the rotating and watched file sinks. Tests that create files run in a
 * temporary working directory, because the layouts name their files relatively. The logger tree
 * and the working directory belong to the whole process, so the fixtures put both back. Sink tests
 * take rotation times from the records they log, with a fake clock fixing the starting point.
 */
#include "common/logging_config.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "common/clock.h"
#include "common/config_literal.h"
#include "common/log.h"
#include "common/log_file_sinks.h"
#include "common/log_formatter.h"
#include "common/platform.h"
#include "fake_clock.h"
#include "tz_override.h"

namespace mra::common {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk, so line ends are compared without translation.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh working directory for the test, restored and removed afterwards.
struct TempWorkDir {
  // The old working directory must be read before the switch, or there would be nothing to go back
  // to. The random number keeps test processes running at the same time apart.
  TempWorkDir() {
    path = fs::temp_directory_path() / ("mra-logging-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
    previous = fs::current_path();
    fs::current_path(path);
  }
  // Leaves the directory before deleting it, as some platforms refuse to remove the current one.
  // The error_code overloads keep a failed clean-up from throwing out of the destructor.
  ~TempWorkDir() {
    std::error_code ec;
    fs::current_path(previous, ec);
    fs::remove_all(path, ec);
  }
  fs::path path;
  fs::path previous;
};

class LoggingConfigTest : public ::testing::Test {
 protected:
  // TearDown runs before the members are destroyed, so logging is reset while the directory with
  // its log files still exists.
  void TearDown() override { log::reset(); }
  TempWorkDir dir;
};

// The shared layout, which other tests change one section at a time. It combines a logger with no
// handlers (sdk), one that does not propagate (assemblies), one without a level (db) and one whose
// records reach both its own file and the root's console (agent). The limit of 120 bytes is small
// enough for a few short records to force a rollover.
const char* const kSettings = R"([movra_service]
service_url = https://movra.example

[loggers]
keys = root, agent, sdk, assemblies, db

[handlers]
keys = console, file, quiet

[formatters]
keys = plain, stamped

[logger_root]
level = WARNING
handlers = console

[logger_agent]
level = INFO
handlers = file
qualname = movraradioagent

[logger_sdk]
level = ERROR
handlers =
qualname = trbonet

[logger_assemblies]
level = DEBUG
handlers = file
qualname = trbonet.assemblies
propagate = 0

[logger_db]
handlers = quiet
qualname = MovraRadioDB
propagate = 1

[handler_console]
class = StreamHandler
level = NOTSET
formatter = stamped
args = (sys.stdout,)

[handler_file]
class = logging.handlers.RotatingFileHandler
level = DEBUG
formatter = plain
args = ('agent.log', 'a', 120, 2)
kwargs = {'encoding': 'utf-8'}

[handler_quiet]
class = NullHandler

[formatter_plain]
format = %(levelname)-8s %(name)s: %(message)s

[formatter_stamped]
format = %(asctime)s [%(levelname)s] %(name)s: %(message)s
datefmt = %Y
)";

TEST_F(LoggingConfigTest, SampleFileWritesRotatedFileAndConsole) {
  // The temporary stream is closed at the end of this statement, so the file is complete before it
  // is read.
  std::ofstream("settings.ini") << kSettings;
  ConfigFilenameOverride name("settings.ini");
  // Captured first: a console handler may hold on to the stream it was made with.
  ::testing::internal::CaptureStdout();
  configure_logging();

  for (int i = 1; i <= 6; ++i) log::get("movraradioagent").info("Started {}", i);
  log::get("movraradioagent").debug("not at INFO");
  log::get("trbonet.assemblies").debug("Loaded NS.Shared");  // own handler only, no propagation
  log::get("trbonet").warning("filtered by its ERROR level");
  log::get("workers.radio_proxy").warning("Bad action");     // root's level and handler
  log::get("workers.radio_proxy").info("below the root's WARNING");
  log::get("MovraRadioDB").warning("Cannot set latest_time");  // null handler, then root's console
  const std::string console = ::testing::internal::GetCapturedStdout();

  // The stamped formatter has the date format %Y, so the year is the one part of a console line
  // that depends on the time of the run.
  const std::string year = std::to_string(static_cast<int>(
      std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())}.year()));
  // A record propagates to the root's handler whatever the root's own level.
  std::string expected_console;
  for (int i = 1; i <= 6; ++i) expected_console += year + " [INFO] movraradioagent: Started " + std::to_string(i) + "\n";
  expected_console += year + " [WARNING] workers.radio_proxy: Bad action\n" + year +
                      " [WARNING] MovraRadioDB: Cannot set latest_time\n";
  EXPECT_EQ(console, expected_console);

  // 120 bytes a file: two backups with the operator's names, the oldest dropped.
  EXPECT_FALSE(fs::exists("agent.log.3"));
  // Each of these lines takes 36 bytes. Three make 108, and a fourth would make 144, above 120, so
  // "Started 4" opens a new file. The DEBUG record of 46 bytes would bring the second file to 154
  // and causes the second rollover, which leaves the first three lines in agent.log.2.
  EXPECT_EQ(read_all("agent.log.2"),
            "INFO     movraradioagent: Started 1\n"
            "INFO     movraradioagent: Started 2\n"
            "INFO     movraradioagent: Started 3\n");
  EXPECT_EQ(read_all("agent.log.1"),
            "INFO     movraradioagent: Started 4\n"
            "INFO     movraradioagent: Started 5\n"
            "INFO     movraradioagent: Started 6\n");
  EXPECT_EQ(read_all("agent.log"), "DEBUG    trbonet.assemblies: Loaded NS.Shared\n");
}

TEST_F(LoggingConfigTest, TimedFileAndRelativeNamesResolveInTheWorkingDirectory) {
  SettingsMap s = parse_settings_text(kSettings, "settings.ini");
  // The assignment replaces the whole section, so the level and kwargs of the old handler are gone
  // too. The logger section still refers to the handler as "file" and needs no change.
  s["handler_file"] = {{"class", "handlers.TimedRotatingFileHandler"},
                       {"formatter", "plain"},
                       {"args", "('timed.log', 'midnight', 1, 7)"}};
  ::testing::internal::CaptureStdout();
  configure_logging(s, "settings.ini");
  log::get("movraradioagent").error("one");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("movraradioagent: one"), std::string::npos);
  EXPECT_EQ(read_all(dir.path / "timed.log"), "ERROR    movraradioagent: one\n");
}

// One way to break the shared layout: the section to replace or remove, and a part of the message
// that must name the problem.
struct ConfigErrorCase {
  const char* name;
  std::string section;
  SectionMap replacement;  // empty: remove the section
  std::string message;
};

class ConfigErrorTest : public ::testing::TestWithParam<ConfigErrorCase> {
 protected:
  void TearDown() override { log::reset(); }
  TempWorkDir dir;
};

TEST_P(ConfigErrorTest, StopsNamingWhatIsWrongAndChangesNothing) {
  const auto& c = GetParam();
  SettingsMap s = parse_settings_text(kSettings, "settings.ini");
  if (c.replacement.empty()) {
    s.erase(c.section);
  } else {
    s[c.section] = c.replacement;
  }
  // The layout would set this logger to INFO. Starting from critical makes it visible if a failed
  // call had already applied part of the configuration.
  log::get("movraradioagent").set_level(log::Level::critical);
  try {
    configure_logging(s, "conf.ini");
    FAIL() << "no error";
  } catch (const LoggingConfigError& e) {
    const std::string what = e.what();
    // Finding the prefix at position 0 means that the message starts with the file name passed in,
    // here deliberately different from the one used for parsing.
    EXPECT_EQ(what.rfind("conf.ini: ", 0), 0u) << what;
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
  }
  EXPECT_EQ(log::get("movraradioagent").level(), log::Level::critical);
  // The file handler would create agent.log, so its absence shows that no file was opened before
  // the layout was refused.
  EXPECT_FALSE(fs::exists("agent.log"));
}

// The rows go from missing sections through logger and handler keys to formatter keys. Several are
// refused although they look plausible: the level "info" in lower case, the product 10*1024 where
// a plain number is needed, and the rotation unit 'S'.
INSTANTIATE_TEST_SUITE_P(
    Layout, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"NoLoggers", "loggers", {}, "needs a [loggers] section"},
        ConfigErrorCase{"NoHandlers", "handlers", {}, "needs a [handlers] section"},
        ConfigErrorCase{"NoFormatters", "formatters", {}, "needs a [formatters] section"},
        ConfigErrorCase{"NoRootSection", "logger_root", {}, "needs a [logger_root] section"},
        ConfigErrorCase{"RootNotListed", "loggers", {{"keys", "agent"}}, "[loggers] keys must list root"},
        ConfigErrorCase{"NoQualname", "logger_agent", {{"level", "INFO"}, {"handlers", ""}}, "[logger_agent] has no 'qualname'"},
        ConfigErrorCase{"LowerCaseLevel", "logger_agent", {{"level", "info"}, {"handlers", ""}, {"qualname", "a"}},
                        "[logger_agent] level 'info'"},
        ConfigErrorCase{"UnlistedHandler", "logger_agent", {{"handlers", "mail"}, {"qualname", "a"}},
                        "handler 'mail' is not listed"},
        ConfigErrorCase{"UnknownClass", "handler_quiet", {{"class", "handlers.SMTPHandler"}},
                        "[handler_quiet] handler class 'handlers.SMTPHandler' is not supported"},
        ConfigErrorCase{"Expression", "handler_file",
                        {{"class", "handlers.RotatingFileHandler"}, {"args", "('a.log', 'a', 10*1024, 5)"}},
                        "[handler_file] args: expected ',' or ')'"},
        ConfigErrorCase{"Call", "handler_file", {{"class", "FileHandler"}, {"args", "(open('x'),)"}},
                        "[handler_file] args: 'open' is not a literal value"},
        ConfigErrorCase{"SecondsRotation", "handler_file",
                        {{"class", "handlers.TimedRotatingFileHandler"}, {"args", "('a.log', 'S', 1, 5)"}},
                        "when='S' is not supported"},
        ConfigErrorCase{"UnknownKwarg", "handler_file", {{"class", "FileHandler"}, {"args", "('a.log',)"}, {"kwargs", "{'color': 1}"}},
                        "kwargs names 'color'"},
        ConfigErrorCase{"UnknownAttribute", "formatter_plain", {{"format", "%(colour)s %(message)s"}},
                        "[formatter_plain] unknown attribute 'colour'"},
        ConfigErrorCase{"FormatterClassTypo", "formatter_plain", {{"class", "movra.JSONFormatter"}},
                        "[formatter_plain] formatter class 'movra.JSONFormatter' is not supported"},
        ConfigErrorCase{"BraceStyle", "formatter_plain", {{"format", "{message}"}, {"style", "{"}},
                        "style '{' is not supported"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoggingConfigTest, ShippedExampleHasEveryKeyAndAWorkingLoggingLayout) {
  // The path comes from a macro set by the build, so this reads the example file itself and fails
  // when a key is dropped from it.
  const SettingsMap s = parse_settings_file(MRA_EXAMPLE_SETTINGS);
  for (const char* key : {"service_url", "api_path", "token", "provider_key", "heartbeat_enabled",
                          "manual_location_is_green", "catchup_enabled", "history_hours", "time_threshold",
                          "radius_threshold"}) {
    EXPECT_EQ(s.at("movra_service").count(key), 1u) << key;
  }
  for (const char* key : {"host", "port", "username", "password"}) EXPECT_EQ(s.at("trbonet").count(key), 1u) << key;
  ::testing::internal::CaptureStdout();
  configure_logging(s, "settings.ini.example");
  log::get("MovraSenderThread").info("Started");
  const std::string console = ::testing::internal::GetCapturedStdout();
  // The search text starts after the time stamp, which changes from run to run. It also fixes the
  // padded level and the thread name in brackets.
  EXPECT_NE(console.find(" INFO     MovraSenderThread [MainThread]: Started\n"), std::string::npos) << console;
  EXPECT_NE(read_all("agent.log").find("MovraSenderThread [MainThread]: Started"), std::string::npos);
}

TEST(LoggingConfig, MissingSettingsFileFails) {
  EXPECT_THROW(configure_logging("no-such-dir/settings.ini"), SettingsError);
}

// A record as the facade makes it, at a chosen time.
spdlog::details::log_msg record_at(std::chrono::system_clock::time_point t, std::string_view text,
                                   spdlog::level::level_enum level = spdlog::level::info) {
  // The record refers to the caller's text without copying it, so that text must live until the
  // record has been formatted or logged.
  return spdlog::details::log_msg(t, spdlog::source_loc{}, "trbonet.assemblies", level,
                                  spdlog::string_view_t(text.data(), text.size()));
}

// Formats one fixed WARNING record with the text "hi x", so the format string, the date format
// and, for times, the zone are what vary between calls.
std::string render(const std::string& format, const std::string& datefmt = {}) {
  // 2003-07-08 16:49:45.896 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1057682985896));
  log::PercentFormatter f(format, datefmt);
  spdlog::memory_buf_t out;
  f.format(record_at(t, "hi x", spdlog::level::warn), out);
  return std::string(out.data(), out.size());
}

TEST(PercentFormatter, FieldsWidthsAndAlignment) {
  // Width and precision follow printf: "%(levelno)04d" pads 30 to "0030", "%(message).2s" cuts "hi
  // x" to "hi", and a minus sign aligns to the left. The record has no source location, which
  // gives the "(unknown file)" and "(unknown function)" texts. %(msecs)s prints a real, "896.0",
  // while %(msecs)03d prints a whole number.
  const struct {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%(levelname)-8s|%(name)s: %(message)s", "WARNING |trbonet.assemblies: hi x\n"},
      {"%(levelname)9s|%(levelno)d|%(levelno)04d", "  WARNING|30|0030\n"},
      {"%(msecs)03d %(msecs)s %(created)f", "896 896.0 1057682985.896000\n"},
      {"%(message).2s|%(message)-6s|%(message)6s|100%%", "hi|hi x  |  hi x|100%\n"},
      {"%(filename)s %(lineno)d %(funcName)s %(processName)s", "(unknown file) 0 (unknown function) MainProcess\n"},
      {"%(message)r", "'hi x'\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.format), c.expected) << c.format;
  // The process id differs in each run, so it cannot be a row in the table.
  EXPECT_EQ(render("%(process)d"), std::to_string(common::platform::process_id()) + "\n");
}

TEST(PercentFormatter, AsctimeDefaultHasMillisecondsDatefmtDoesNot) {
  // asctime is written in local time, so the zone is pinned for the expected hour to hold on any
  // machine.
  const testing::TzOverride utc("UTC");
  EXPECT_EQ(render("%(asctime)s %(message)s"), "2003-07-08 16:49:45,896 hi x\n");
  EXPECT_EQ(render("%(asctime)s", "%d/%m/%Y %H:%M"), "08/07/2003 16:49\n");
}

TEST(PercentFormatter, RejectsWhatItCannotRender) {
  // The constructor itself must throw, so a bad format is found at set-up and not at the first
  // record. The strings are an unknown name, a number conversion for text, a bare percent sign, an
  // unclosed name and a name without a conversion.
  for (const char* bad : {"%(nope)s", "%(message)d", "50% done", "%(message", "%(message)"}) {
    EXPECT_THROW(log::PercentFormatter{bad}, std::invalid_argument) << bad;
  }
}

TEST(ConfigLiteral, ReadsLiteralsOnly) {
  using K = log::Literal::Kind;
  auto args = log::parse_literal(R"(('C:\logs\data.log', "a", 10485760, 5, True, None, -1.5,))");
  ASSERT_EQ(args.kind, K::sequence);
  // The trailing comma adds no eighth item.
  ASSERT_EQ(args.items.size(), 7u);
  EXPECT_EQ(args.items[0].text, "C:\\logs\\data.log");  // unknown escapes stay
  EXPECT_EQ(args.items[1].text, "a");
  EXPECT_EQ(args.items[2].integer, 10485760);
  EXPECT_TRUE(args.items[4].boolean);
  EXPECT_EQ(args.items[5].kind, K::none);
  EXPECT_EQ(args.items[6].real, -1.5);

  // sys.stdout is not evaluated; its dotted name is returned as text. A trailing comma makes the
  // one-item tuple, as the next check shows by leaving it out.
  EXPECT_EQ(log::parse_literal("(sys.stdout,)").items.at(0).text, "sys.stdout");
  EXPECT_EQ(log::parse_literal("('x.log')").kind, K::text);  // parentheses alone make no tuple
  EXPECT_EQ(log::parse_literal(R"(r'a\tb')").text, "a\\tb");
  // Known escapes are decoded here: \t becomes a tab, \x41 the letter A, and \' a quote that does
  // not end the string. In the raw string above, the backslash stays.
  EXPECT_EQ(log::parse_literal(R"('a\tb\x41\'')").text, "a\tbA'");
  // A few handler constants are known by name and give numbers, here 16 and, in the next line, 514
  // inside a nested tuple.
  EXPECT_EQ(log::parse_literal("handlers.SysLogHandler.LOG_LOCAL0").integer, 16);
  EXPECT_EQ(log::parse_literal("(('localhost', handlers.SYSLOG_UDP_PORT),)").items.at(0).items.at(1).integer, 514);
  const auto kw = log::parse_literal("{'encoding': 'utf-8', 'delay': False}");
  ASSERT_EQ(kw.kind, K::mapping);
  EXPECT_EQ(kw.entries.at(1).first.text, "delay");

  // Neither expressions nor calls are evaluated, and an unknown dotted name such as os.system is
  // refused even though sys.stdout is accepted. The remaining strings are unclosed or lack a
  // comma.
  for (const char* bad : {"10*1024", "__import__('os')", "('a'", "os.system", "'open", "[1 2]"}) {
    EXPECT_THROW(log::parse_literal(bad), std::invalid_argument) << bad;
  }
}

// A value nested deeper than any handler needs is refused, not read until the stack runs out.
TEST(ConfigLiteral, RefusesNestingBeyondItsBound) {
  // Exactly 64 levels must still be read, which fixes the bound from the accepted side.
  const std::string nested = std::string(64, '[') + std::string(64, ']');
  EXPECT_EQ(log::parse_literal(nested).kind, log::Literal::Kind::sequence);
  for (const char open : {'(', '[', '{'}) {
    // There are no closing brackets, so a parser that checked the depth on the way back out would
    // report something else or run out of stack first.
    const std::string deep(100000, open);
    try {
      log::parse_literal(deep);
      ADD_FAILURE() << "read " << open;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 64"), std::string::npos) << e.what();
    }
  }
}

class FileSinkTest : public ::testing::Test {
 protected:
  TempWorkDir dir;
};

// Gives a UTC time on a day in December 2026, the month behind the dated file names expected
// below.
std::chrono::system_clock::time_point utc_at(int day, int hour, int minute) {
  using namespace std::chrono;
  return sys_days{year{2026} / 12 / day} + hours{hour} + minutes{minute};
}

TEST_F(FileSinkTest, HourlyRotationRenamesWithThePeriodThatEnded) {
  // The sink takes its first deadline from the clock at creation, 10:20 plus one hour. The clock
  // then stands still, so the rollovers are driven by the times of the records.
  testing::FakeClock fake(time_point_cast<std::chrono::microseconds>(utc_at(15, 10, 20)));
  ClockOverride guard(fake);
  log::TimedRotatingFileSink sink("agent.log", log::TimedRotatingFileSink::When::hour, 1, 1, true);
  sink.set_formatter(std::make_unique<log::PercentFormatter>());
  sink.log(record_at(utc_at(15, 10, 50), "a"));
  sink.log(record_at(utc_at(15, 11, 30), "b"));  // past 11:20: rolls over
  // The rollover at 11:30 sets the next one for 12:30, so 12:29 still belongs to the same file as
  // "b". The record at 12:31 renames that file with the suffix _11, and the limit of one backup
  // removes the _10 file.
  sink.log(record_at(utc_at(15, 12, 29), "c"));
  sink.log(record_at(utc_at(15, 12, 31), "d"));  // past 12:30
  sink.flush();
  EXPECT_FALSE(fs::exists("agent.log.2026-12-15_10"));  // one backup kept
  EXPECT_EQ(read_all("agent.log.2026-12-15_11"), "b\nc\n");
  EXPECT_EQ(read_all("agent.log"), "d\n");
}

TEST_F(FileSinkTest, MidnightRotationUsesTheDay) {
  testing::FakeClock fake(time_point_cast<std::chrono::microseconds>(utc_at(15, 10, 20)));
  ClockOverride guard(fake);
  log::TimedRotatingFileSink sink("agent.log", log::TimedRotatingFileSink::When::midnight, 1, 0, true);
  sink.set_formatter(std::make_unique<log::PercentFormatter>());
  sink.log(record_at(utc_at(15, 23, 59), "late"));
  // A record at exactly 00:00 already belongs to the new day, so the boundary itself triggers the
  // rollover.
  sink.log(record_at(utc_at(16, 0, 0), "early"));
  sink.flush();
  // The backup count is 0 here, and the renamed file is still present: zero does not mean that old
  // files are deleted.
  EXPECT_EQ(read_all("agent.log.2026-12-15"), "late\n");
  EXPECT_EQ(read_all("agent.log"), "early\n");
}

TEST_F(FileSinkTest, WatchedFileOpensAgainAfterAMove) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows cannot move a file another handle holds open; rotate with the rotating handlers there";
#endif
  log::WatchedFileSink sink("agent.log", false);
  sink.set_formatter(std::make_unique<log::PercentFormatter>());
  sink.log(record_at(std::chrono::system_clock::now(), "before"));
  sink.flush();
  // After the rename the sink's open handle still leads to agent.log.old. The next record must
  // notice that the name is gone and create a new agent.log, or "after" would end up in the old
  // file.
  fs::rename("agent.log", "agent.log.old");
  sink.log(record_at(std::chrono::system_clock::now(), "after"));
  sink.flush();
  EXPECT_EQ(read_all("agent.log.old"), "before\n");
  EXPECT_EQ(read_all("agent.log"), "after\n");
}

}  // namespace
}  // namespace mra::common
