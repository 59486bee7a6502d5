/*
 * Checks how settings text becomes typed settings, problems or warnings, and that the documents
 * shipped with the program agree with the declared table of keys. The TypedValue cases hand one
 * raw value to a section's reader, without parsing a file. The file-level tests edit COMPLETE,
 * parse it with parse_settings_text and build a SettingsOrigin from the same text, so that the
 * line numbers in the messages fit what was parsed. The resulting lists are compared whole, so a
 * surplus message or another order fails as well. The last tests go through settings_table() and
 * look up its keys in the README, the manual page and the example settings.
 */
#include "common/settings_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mra::common {
namespace {

// One value of one key, read by its section's typed reader.
struct ValueCase {
  // Becomes the test's name as well, so it has to be unique among the cases and made of letters,
  // digits and underscores.
  const char* name;
  const char* section;
  const char* key;
  std::optional<std::string> value;  // nothing: the key is absent
  // What the typed value reads as, in text; nothing: refused with `message`.
  std::optional<std::string> reads_as;
  // Compared only when the value is refused; a case with a reads_as leaves it empty.
  const char* message = "";
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of ValueCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }

std::string movra_field(const MovraServiceSettings& s, const std::string& key) {
  if (key == "service_url") return s.service_url.value_or("<none>");
  if (key == "api_path") return s.api_path;
  if (key == "token") return s.token.value_or("<none>");
  if (key == "heartbeat_enabled") return s.heartbeat_enabled ? "true" : "false";
  if (key == "manual_location_is_green") return s.manual_location_is_green ? "true" : "false";
  if (key == "catchup_enabled") return s.catchup_enabled ? "true" : "false";
  if (key == "history_hours") return std::to_string(s.history_hours);
  if (key == "time_threshold") return std::to_string(s.time_threshold);
  // std::to_string writes a floating-point number with six decimals, hence "25.500000" for 25.5
  // and "0.000000" for the default.
  if (key == "radius_threshold") return std::to_string(s.radius_threshold);
  return "<unknown key>";
}

std::string trbonet_field(const TrbonetSettings& s, const std::string& key) {
  if (key == "port") return s.port ? std::to_string(*s.port) : "<none>";
  if (key == "host") return s.host.value_or("<none>");
  if (key == "password") return s.password.value_or("<none>");
  return "<unknown key>";
}

class TypedValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(TypedValue, ReadsByKindWithDefaultsAndNamesWhatIsWrong) {
  const ValueCase& c = GetParam();
  SectionMap section;
  // An absent key and an empty value are different inputs: history_hours absent reads as 2, while
  // history_hours "" is refused. Storing an empty string for "nothing" would lose that difference.
  if (c.value) section[c.key] = *c.value;
  // Any section name other than this one goes to the trbonet reader, so a case for a third section
  // needs a branch of its own.
  const bool movra = std::string(c.section) == MOVRA_SERVICE_SECTION;
  try {
    const std::string got = movra ? movra_field(read_movra_service_settings(section), c.key)
                                  : trbonet_field(read_trbonet_settings(section), c.key);
    // Ends the test before reads_as is dereferenced when a value that should be refused was
    // accepted. GoogleTest's default assertions return instead of throwing, so the catch below
    // sees what the readers throw.
    ASSERT_TRUE(c.reads_as.has_value()) << "accepted as " << got;
    EXPECT_EQ(got, *c.reads_as);
  } catch (const SettingsError& e) {
    // The mirror of the check above: a refusal where a value was expected fails and shows the
    // reader's own message.
    ASSERT_FALSE(c.reads_as.has_value()) << e.what();
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

// The movra_service booleans are lenient: "yes" and "true ; remark" read as false without an
// error, unlike the [agent] switches tested further down. Numbers are strict: blanks around " 5 "
// are dropped, but "2.5" and "" are refused. 3000000000 is a whole number above 2147483647, so its
// message gives the range instead. Ports are tried on both sides of each limit: 0 and 65536 are
// refused, 1 and 65535 accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypedValue,
    ::testing::Values(
        ValueCase{"heartbeat_default", "movra_service", "heartbeat_enabled", std::nullopt, "true"},
        ValueCase{"heartbeat_ON", "movra_service", "heartbeat_enabled", "ON", "true"},
        ValueCase{"heartbeat_yes_is_false", "movra_service", "heartbeat_enabled", "yes", "false"},
        ValueCase{"heartbeat_remark_is_false", "movra_service", "heartbeat_enabled", "true ; remark", "false"},
        ValueCase{"manual_green_default", "movra_service", "manual_location_is_green", std::nullopt, "true"},
        ValueCase{"catchup_default", "movra_service", "catchup_enabled", std::nullopt, "false"},
        ValueCase{"catchup_1", "movra_service", "catchup_enabled", "1", "true"},
        ValueCase{"history_default", "movra_service", "history_hours", std::nullopt, "2"},
        ValueCase{"history_trimmed", "movra_service", "history_hours", " 5 ", "5"},
        ValueCase{"history_not_whole", "movra_service", "history_hours", "2.5", std::nullopt,
                  "[movra_service] history_hours '2.5' is not a whole number"},
        ValueCase{"history_empty", "movra_service", "history_hours", "", std::nullopt,
                  "[movra_service] history_hours '' is not a whole number"},
        ValueCase{"time_default", "movra_service", "time_threshold", std::nullopt, "15"},
        ValueCase{"time_not_whole", "movra_service", "time_threshold", "abc", std::nullopt,
                  "[movra_service] time_threshold 'abc' is not a whole number"},
        ValueCase{"time_beyond_int", "movra_service", "time_threshold", "3000000000", std::nullopt,
                  "[movra_service] time_threshold '3000000000' is not a whole number from -2147483648 to 2147483647"},
        ValueCase{"radius_default", "movra_service", "radius_threshold", std::nullopt, "0.000000"},
        ValueCase{"radius_decimal", "movra_service", "radius_threshold", "25.5", "25.500000"},
        ValueCase{"radius_not_decimal", "movra_service", "radius_threshold", "far", std::nullopt,
                  "[movra_service] radius_threshold 'far' is not a decimal number"},
        ValueCase{"api_path_default", "movra_service", "api_path", std::nullopt, "/api/v1.0"},
        ValueCase{"api_path_empty_is_default", "movra_service", "api_path", "", "/api/v1.0"},
        ValueCase{"api_path_given", "movra_service", "api_path", "/v2", "/v2"},
        ValueCase{"url_absent", "movra_service", "service_url", std::nullopt, "<none>"},
        ValueCase{"url_https_any_case", "movra_service", "service_url", "HTTPS://m.example", "HTTPS://m.example"},
        // Refused by the file's check (below), not by the section's reader.
        ValueCase{"url_plain_http", "movra_service", "service_url", "http://m.example", "http://m.example"},
        ValueCase{"token_empty_is_absent", "movra_service", "token", "", "<none>"},
        ValueCase{"password_with_percent", "trbonet", "password", "50%$x", "50%$x"},
        ValueCase{"port_absent", "trbonet", "port", std::nullopt, "<none>"},
        ValueCase{"port_lowest", "trbonet", "port", "1", "1"},
        ValueCase{"port_highest", "trbonet", "port", "65535", "65535"},
        ValueCase{"port_zero", "trbonet", "port", "0", std::nullopt,
                  "[trbonet] port '0' is not a port number (1 to 65535)"},
        ValueCase{"port_too_big", "trbonet", "port", "65536", std::nullopt,
                  "[trbonet] port '65536' is not a port number (1 to 65535)"},
        ValueCase{"port_not_a_number", "trbonet", "port", "forty", std::nullopt,
                  "[trbonet] port 'forty' is not a port number (1 to 65535)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsTable, DeclaresEveryKeyOnceWithADefaultOrAsRequired) {
  std::vector<std::string> seen;
  for (const auto& k : settings_table()) {
    // Section and key together make the name, so two sections may each declare a key of the same
    // name.
    const std::string name = std::string(k.section) + "." + k.key;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0) << name;
    seen.push_back(name);
    // Exactly one of the two has to be true: a required key has a null fallback, and an optional
    // one has a fallback even if that is the empty string. The README test below relies on this
    // when it turns fallbacks into strings.
    EXPECT_NE(k.required, k.fallback != nullptr) << name << ": a key has a default or is required, not both";
  }
  // The number changes with each key added to or removed from the table, which then also calls for
  // a look at the README, the manual page and the example.
  EXPECT_EQ(seen.size(), 20u);
}

const char* const COMPLETE = R"([DEFAULT]
port = 4020

[movra_service]
service_url = https://m.example
token = t
provider_key = k
time_threshold = 5

[trbonet]
host = 127.0.0.1
username = u
password = p
)";

TEST(SettingsProblems, CompleteSettingsReadTypedWithTheDefaultPortLent) {
  const SettingsMap settings = parse_settings_text(COMPLETE, "s.ini");
  EXPECT_EQ(settings_problems_of(settings, SettingsOrigin("s.ini", COMPLETE)), std::vector<std::string>{});
  const AgentConfig config = read_agent_config(settings, SettingsOrigin("s.ini", COMPLETE));
  EXPECT_EQ(config.movra_service.time_threshold, 5);
  // [trbonet] has no port of its own in COMPLETE; 4020 comes from [DEFAULT].
  EXPECT_EQ(config.trbonet.port, 4020);
  // COMPLETE has no [agent] section at all, which is no problem: its keys take their defaults, and
  // the outbox is off.
  EXPECT_FALSE(config.agent.outbox);
}

TEST(SettingsProblems, EveryProblemNamesFileLineKeyValueAndWhatWasExpected) {
  std::string text = COMPLETE;
  text.replace(text.find("time_threshold = 5"), 18, "time_threshold = soon");
  text.replace(text.find("username = u\n"), 13, "");
  text.replace(text.find("https://"), 8, "http://");
  text += "\n[agent]\noutbox = maybe\n";
  const SettingsMap settings = parse_settings_text(text, "s.ini");
  const std::vector<std::string> expected = {
      "s.ini, line 5: [movra_service] service_url 'http://m.example' is not an https:// address",
      "s.ini, line 8: [movra_service] time_threshold 'soon' is not a whole number",
      "s.ini, line 10: [trbonet] has no value for 'username'",
      "s.ini, line 15: [agent] outbox 'maybe' is not a boolean (on, true, 1 or off, false, 0)",
  };
  EXPECT_EQ(settings_problems_of(settings, SettingsOrigin("s.ini", text)), expected);
  try {
    read_agent_config(settings, SettingsOrigin("s.ini", text));
    FAIL() << "no SettingsError";
  } catch (const SettingsError& e) {
    // Reading the configuration does not stop at the first problem: the exception carries the same
    // messages as the list, in the same order, one to a line.
    EXPECT_EQ(std::string(e.what()), expected[0] + "\n" + expected[1] + "\n" + expected[2] + "\n" + expected[3]);
  }
}

// A misspelt key of the agent's own section is refused (it would leave a feature off without a
// word); keys lent by [DEFAULT] and unknown keys of the other sections are left alone.
TEST(SettingsProblems, AnUnknownKeyOfTheAgentSectionIsRefusedWithTheKeyItMostLikelyMeans) {
  const std::string text = std::string(COMPLETE) + "colour = blue\n" +
                           "\n[agent]\noutbx = on\nstatus_listen = 127.0.0.1:0\nFrobnicate = 1\nstatus_lsten =\n";
  const SettingsMap settings = parse_settings_text(text, "s.ini");
  const std::vector<std::string> expected = {
      "s.ini, line 17: [agent] has no key 'outbx' (did you mean 'outbox'?)",
      "s.ini, line 19: [agent] has no key 'frobnicate'",
      "s.ini, line 20: [agent] has no key 'status_lsten' (did you mean 'status_listen'?)",
  };
  EXPECT_EQ(settings_problems_of(settings, SettingsOrigin("s.ini", text)), expected);
  EXPECT_THROW(read_agent_config(settings, SettingsOrigin("s.ini", text)), SettingsError);
}

TEST(SettingsProblems, AMissingRequiredSectionIsOneProblem) {
  // The map is built by hand, so there is no text to take lines from and the origin gets an empty
  // one. The message names the file without a line, and the required keys of the absent section
  // are not listed one by one.
  const SettingsMap settings{{"movra_service", {{"service_url", "https://m"}, {"token", "t"}, {"provider_key", "k"}}}};
  EXPECT_EQ(settings_problems_of(settings, SettingsOrigin("s.ini", "")),
            std::vector<std::string>{"s.ini: no [trbonet] section"});
}

// Our own switches all take one rule: on, true, 1, off, false or 0, in any case; an empty value
// is refused like any other, as an empty number is.
TEST(SettingsProblems, AnEmptySwitchOfOurOwnIsRefused) {
  for (const char* key : {"outbox", "keep_alive"}) {
    const std::string text = std::string(COMPLETE) + "\n[agent]\n" + key + " =\n";
    EXPECT_EQ(settings_problems_of(parse_settings_text(text, "s.ini"), SettingsOrigin("s.ini", text)),
              std::vector<std::string>{"s.ini, line 16: [agent] " + std::string(key) +
                                       " '' is not a boolean (on, true, 1 or off, false, 0)"});
  }
  const std::string text = std::string(COMPLETE) + "\n[agent]\noutbox = OFF\nkeep_alive = True\n";
  EXPECT_TRUE(settings_problems_of(parse_settings_text(text, "s.ini"), SettingsOrigin("s.ini", text)).empty());
}

struct SectionCase {
  const char* header;
  // The problem of the header at line 15; "" for none.
  const char* problem;
  // The warning of the header at line 15; "" for none.
  const char* warning;
};

void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.header; }

class MisspeltSection : public ::testing::TestWithParam<SectionCase> {};

// A section the agent reads, written in other capitals or one slip away, would leave its
// settings unread without a word: refused, with the name meant. Other sections that nothing
// reads are only a warning.
TEST_P(MisspeltSection, IsRefusedWithTheSectionMeantOrWarnedAbout) {
  const std::string text = std::string(COMPLETE) + "\n" + GetParam().header + "\nx = 1\n";
  const SettingsMap settings = parse_settings_text(text, "s.ini");
  const SettingsOrigin origin("s.ini", text);
  const std::string problem = GetParam().problem, warning = GetParam().warning;
  EXPECT_EQ(settings_problems_of(settings, origin),
            problem.empty() ? std::vector<std::string>{} : std::vector<std::string>{"s.ini, line 15: " + problem});
  // Both lists are compared in each case, so a refused header must not be warned about as well,
  // nor the other way round.
  EXPECT_EQ(settings_warnings_of(settings, origin),
            warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{"s.ini, line 15: " + warning});
}

// The slips are of several kinds: "[agnet]" swaps two letters, "[agents]" has one too many,
// "[movra-service]" has one wrong, and others differ in capitals alone. "[Loggers]" is matched
// with a section of the logging configuration although the text has no [loggers].
INSTANTIATE_TEST_SUITE_P(
    Cases, MisspeltSection,
    ::testing::Values(
        SectionCase{"[agnet]", "[agnet] is not a section the agent reads; did you mean [agent]?", ""},
        SectionCase{"[Agent]", "[Agent] is not a section the agent reads; did you mean [agent]?", ""},
        SectionCase{"[agents]", "[agents] is not a section the agent reads; did you mean [agent]?", ""},
        SectionCase{"[Movra_Service]", "[Movra_Service] is not a section the agent reads; did you mean [movra_service]?", ""},
        SectionCase{"[movra-service]", "[movra-service] is not a section the agent reads; did you mean [movra_service]?", ""},
        SectionCase{"[trbonte]", "[trbonte] is not a section the agent reads; did you mean [trbonet]?", ""},
        SectionCase{"[default]", "[default] is not a section the agent reads; did you mean [DEFAULT]?", ""},
        SectionCase{"[Loggers]", "[Loggers] is not a section the agent reads; did you mean [loggers]?", ""},
        SectionCase{"[event]", "",
                    "section [event] is read by nothing: neither the agent nor the logging configuration names it"},
        // A logger section that [loggers] does not list is left over, not misspelt.
        SectionCase{"[logger_old]", "",
                    "section [logger_old] is read by nothing: neither the agent nor the logging configuration names "
                    "it"}),
    [](const auto& info) {
      // Test names may not hold brackets or hyphens, so letters and digits alone are kept.
      // "[Movra_Service]" becomes MovraService and "[movra-service]" becomes movraservice, which
      // still differ by their capitals. Two headers that differ in punctuation alone would clash.
      std::string name;
      for (const char c : std::string(info.param.header)) {
        // std::isalnum is undefined for a negative value, which a plain char can have, hence the
        // cast.
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

TEST(SettingsWarnings, TheLoggingConfigurationsSectionsAreRead) {
  // The lists decide which sections count as read: "root, agent" under [loggers] covers
  // [logger_root] and [logger_agent], "file" covers [handler_file], and "plain" covers
  // [formatter_plain]. The blank after the comma is not part of the name.
  const std::string text = std::string(COMPLETE) +
                           "\n[loggers]\nkeys = root, agent\n[handlers]\nkeys = file\n[formatters]\nkeys = plain\n"
                           "[logger_root]\n[logger_agent]\n[handler_file]\n[formatter_plain]\n";
  EXPECT_EQ(settings_warnings_of(parse_settings_text(text, "s.ini"), SettingsOrigin("s.ini", text)),
            std::vector<std::string>{});
}

// Values the agent runs with but that make no sense: warned about, naming file, line and key.
TEST(SettingsWarnings, ValuesThatMakeNoSenseAreNamed) {
  std::string text = COMPLETE;
  text.replace(text.find("time_threshold = 5"), 18, "time_threshold = -5\nhistory_hours = -2\nradius_threshold = nan");
  const auto warnings_of = [](const std::string& t) {
    return settings_warnings_of(parse_settings_text(t, "s.ini"), SettingsOrigin("s.ini", t));
  };
  EXPECT_EQ(warnings_of(text), (std::vector<std::string>{
                                   "s.ini, line 9: [movra_service] history_hours '-2' is below 0, which makes no "
                                   "sense for hours of history",
                                   "s.ini, line 8: [movra_service] time_threshold '-5' is below 0, which makes no "
                                   "sense for minutes",
                                   "s.ini, line 10: [movra_service] radius_threshold 'nan' is not a finite number of "
                                   "metres",
                               }));
  // Infinity is recognised in any case and in its long form, and the message quotes it as written.
  // "-INF" is called not finite rather than below 0, so it gets one warning, not two.
  for (const char* radius : {"inf", "-INF", "infinity"}) {
    std::string t = COMPLETE;
    t.replace(t.find("time_threshold = 5"), 18, std::string("radius_threshold = ") + radius);
    EXPECT_EQ(warnings_of(t), std::vector<std::string>{"s.ini, line 8: [movra_service] radius_threshold '" +
                                                       std::string(radius) + "' is not a finite number of metres"});
  }
  std::string negative = COMPLETE;
  negative.replace(negative.find("time_threshold = 5"), 18, "radius_threshold = -0.5");
  EXPECT_EQ(warnings_of(negative), std::vector<std::string>{"s.ini, line 8: [movra_service] radius_threshold '-0.5' "
                                                            "is below 0, which makes no sense for metres"});
  // Zero is the default of each, and sensible.
  std::string zero = COMPLETE;
  // The limit itself is allowed: a warning starts below 0, as with -0.5 above.
  zero.replace(zero.find("time_threshold = 5"), 18, "time_threshold = 0\nhistory_hours = 0\nradius_threshold = 0");
  EXPECT_EQ(warnings_of(zero), std::vector<std::string>{});
}

// A flush setting for an outbox that is off guards nothing: the file is read, with a warning
// that names the line; with the outbox on, or a value already refused, there is none.
TEST(SettingsWarnings, AnOutboxSyncWithTheOutboxOffIsNamed) {
  const auto warnings_of = [](const std::string& agent) {
    const std::string t = std::string(COMPLETE) + "\n[agent]\n" + agent;
    return settings_warnings_of(parse_settings_text(t, "s.ini"), SettingsOrigin("s.ini", t));
  };
  const std::vector<std::string> none;
  const std::string off_line = "s.ini, line 17: [agent] outbox_sync 'full' has no effect while outbox is off";
  // An outbox that is not mentioned counts as off, just like the written "off" in the next check,
  // where the added line moves the warning to 17.
  EXPECT_EQ(warnings_of("outbox_sync = full\n"), std::vector<std::string>{"s.ini, line 16: [agent] outbox_sync "
                                                                          "'full' has no effect while outbox is off"});
  EXPECT_EQ(warnings_of("outbox = off\noutbox_sync = full\n"), std::vector<std::string>{off_line});
  EXPECT_EQ(warnings_of("outbox = on\noutbox_sync = full\n"), none);
  // An outbox value that is itself refused gives no second message about its sync setting, since
  // whether it is on or off is unknown.
  EXPECT_EQ(warnings_of("outbox = maybe\noutbox_sync = full\n"), none);
  EXPECT_EQ(warnings_of("outbox = on\noutbox_sync = always\n"), none);
  EXPECT_EQ(warnings_of("outbox = 1\n"), none);
}

// The README's settings table follows the declared one: each key there, with its default or
// "required".
TEST(SettingsTable, AgreesWithTheReadme) {
  std::ifstream in(MRA_README);
  // Stops here when the file cannot be opened, instead of reporting the first key as missing from
  // the table.
  ASSERT_TRUE(in) << MRA_README;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  for (const auto& k : settings_table()) {
    const std::string row = std::string("| `") + k.section + "` | `" + k.key + "` | ";
    const auto at = readme.find(row);
    ASSERT_NE(at, std::string::npos) << row;
    // Cuts out the third cell, from the end of the matched row start to the next " |". For "|
    // `movra_service` | `history_hours` | `2` |" that is "`2`" with its backticks.
    const std::string cell = readme.substr(at + row.size(), readme.find(" |", at + row.size()) - at - row.size());
    std::string expected;
    // Has to come first: a required key has a null fallback, which must not reach the std::string
    // made in the next condition.
    if (k.required) {
      expected = "required";
    } else if (std::string(k.fallback).empty()) {
      expected = "empty";
    } else if (k.kind == SettingKind::strict_boolean) {
      // Strict booleans stand in the README without backticks, other non-empty defaults with them.
      expected = k.fallback;
    } else {
      expected = std::string("`") + k.fallback + "`";
    }
    // Compares the start of the cell alone, so the README may add a remark after the default.
    EXPECT_EQ(cell.rfind(expected, 0), 0u) << k.section << "." << k.key << ": " << cell;
  }
}

// A file that cannot be opened gives an empty string, not an error, so callers have to check the
// result or what they look for in it.
std::string text_of(const char* file_name) {
  std::ifstream in(file_name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The [agent] keys with the default each is documented with, as the schema would write it:
// the fallback, or "empty".
std::map<std::string, std::string> declared_agent_keys() {
  std::map<std::string, std::string> keys;
  for (const auto& k : settings_table()) {
    // Relies on no [agent] key being required, since a null fallback cannot be made into a string.
    // Declaring one as required means giving it a form of its own here.
    if (std::string(k.section) == "agent") keys[k.key] = std::string(k.fallback).empty() ? "empty" : k.fallback;
  }
  return keys;
}

// The README's table has no [agent] row beyond the declared ones (the test above finds each
// declared one there).
TEST(SettingsTable, TheReadmeHasNoOtherAgentKey) {
  const std::string readme = text_of(MRA_README);
  ASSERT_FALSE(readme.empty()) << MRA_README;
  const auto declared = declared_agent_keys();
  const std::string row = "| `agent` | `";
  std::set<std::string> listed;
  // Searches for the start of a row rather than splitting the table, and moves on by one character
  // after each find so that the same row is not found again.
  for (auto at = readme.find(row); at != std::string::npos; at = readme.find(row, at + 1)) {
    const auto begin = at + row.size();
    // The row text ends with the opening backtick, so the key runs from there to the next one.
    listed.insert(readme.substr(begin, readme.find('`', begin) - begin));
  }
  std::set<std::string> expected;
  for (const auto& [key, fallback] : declared) expected.insert(key);
  EXPECT_EQ(listed, expected);
}

// The manual page lists every [agent] key, each entry (".TP", ".B key") opening with
// "Default" and the default: on that line ("Default empty ...") or the next (".BR off .").
TEST(SettingsTable, TheManualPageListsTheAgentKeysWithTheirDefaults) {
  const std::string page = text_of(MRA_MAN_PAGE);
  const auto begin = page.find("\n.SH THE [agent] SECTION\n");
  ASSERT_NE(begin, std::string::npos) << MRA_MAN_PAGE;
  // The search for the next heading starts one character later, or it would find this section's
  // own. When this is the last section, the count is huge and substr stops at the end of the page.
  std::istringstream lines(page.substr(begin, page.find("\n.SH ", begin + 1) - begin));
  std::vector<std::string> body;
  for (std::string line; std::getline(lines, line);) body.push_back(line);
  std::map<std::string, std::string> listed;
  // An entry takes three lines at least: ".TP", the key and the start of its text. The bound keeps
  // body[i + 2] inside the vector; the fourth line is checked separately where it is used.
  for (std::size_t i = 0; i + 2 < body.size(); ++i) {
    if (body[i] != ".TP" || body[i + 1].rfind(".B ", 0) != 0) continue;
    const std::string key = body[i + 1].substr(3);
    const std::string& first = body[i + 2];
    // Stays in place when the entry opens in neither form, so that the comparison at the end fails
    // and shows which key lacks its default.
    std::string fallback = "(no default given)";
    if (first.rfind("Default empty", 0) == 0) {
      fallback = "empty";
    } else if (first == "Default" && i + 3 < body.size() && body[i + 3].rfind(".BR ", 0) == 0) {
      // Takes the first word after ".BR ": in ".BR off ." the next blank is at position 7, so 7 -
      // 4 = 3 characters give "off". Without a second blank the rest of the line is taken.
      fallback = body[i + 3].substr(4, body[i + 3].find(' ', 4) - 4);
    }
    EXPECT_TRUE(listed.emplace(key, fallback).second) << key << " is listed twice";
  }
  // Equal maps mean the same keys with the same defaults, so a key missing on either side fails as
  // well.
  EXPECT_EQ(listed, declared_agent_keys());
}

TEST(SettingsTable, TheShippedExampleHasEveryKeyAndNoProblem) {
  std::ifstream in(MRA_EXAMPLE_SETTINGS);
  std::ostringstream text;
  text << in.rdbuf();
  // An example that could not be opened would parse as empty text and fail below for its missing
  // sections.
  const SettingsMap settings = parse_settings_text(text.str(), "settings.ini.example");
  EXPECT_EQ(settings_problems_of(settings, SettingsOrigin("settings.ini.example", text.str())),
            std::vector<std::string>{});
  for (const auto& k : settings_table()) {
    if (std::string(k.section) == AGENT_SECTION) continue;  // shown, commented out: off by default
    // at() throws when the section is absent instead of adding an empty one, which the const map
    // would not allow anyway.
    EXPECT_EQ(settings.at(k.section).count(k.key), 1u) << k.section << "." << k.key;
  }
}

}  // namespace
}  // namespace mra::common
