#include "common/settings.h"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace mra::common {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed afterwards.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("mra-settings-" + std::to_string(std::random_device{}()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    const fs::path file = path / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  fs::path path;
};

struct ParseCase {
  const char* name;
  std::string text;
  SettingsMap expected;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsByTheIniRules) {
  EXPECT_EQ(parse_settings_text(GetParam().text, "settings.ini"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ParseTest,
    ::testing::Values(
        ParseCase{"KeysLowerCasedSectionsAsWritten",
                  "[movra_service]\nHeartbeat_Enabled = ON\n[Movra_Service]\nx=1\n",
                  {{"movra_service", {{"heartbeat_enabled", "ON"}}}, {"Movra_Service", {{"x", "1"}}}}},
        ParseCase{"FirstSeparatorSplits",
                  "[s]\na = b:c=d\ne: f=g\nempty =\n",
                  {{"s", {{"a", "b:c=d"}, {"e", "f=g"}, {"empty", ""}}}}},
        ParseCase{"RemarkAfterValueBelongsToIt",
                  "# top\n[s]\n  ; indented comment\nheartbeat_enabled = true ; remark\nh = a # b\n",
                  {{"s", {{"heartbeat_enabled", "true ; remark"}, {"h", "a # b"}}}}},
        ParseCase{"ContinuationLinesJoinedTrailingBlanksDropped",
                  "[s]\na = one\n  two\n\n  three\n\n\nb = x\nc = y\n   \n",
                  {{"s", {{"a", "one\ntwo\n\nthree"}, {"b", "x"}, {"c", "y"}}}}},
        ParseCase{"ValuesRaw",
                  "[trbonet]\npassword = p%(x)s$HOME%%\n",
                  {{"trbonet", {{"password", "p%(x)s$HOME%%"}}}}},
        ParseCase{"DefaultMergedAndAbsent",
                  "[DEFAULT]\nport = 4001\n[movra_service]\na=1\n[trbonet]\nport = 5000\n",
                  {{"movra_service", {{"a", "1"}, {"port", "4001"}}}, {"trbonet", {{"port", "5000"}}}}},
        ParseCase{"WindowsLineEndingsAndUtf8",
                  "[s]\r\nname = Funk\xc3\xa4r\r\n",
                  {{"s", {{"name", "Funk\xc3\xa4r"}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::string text;
  std::string message;  // expected in the error
};

class BadFileTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFileTest, FailsNamingFileAndLine) {
  try {
    parse_settings_text(GetParam().text, "conf/settings.ini");
    FAIL() << "no error";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BadFileTest,
    ::testing::Values(BadCase{"RepeatedSection", "[a]\nx=1\n[a]\n", "conf/settings.ini, line 3: section [a]"},
                      BadCase{"RepeatedKey", "[trbonet]\nport=1\nPort = 2\n", "line 3: key 'port' appears a second time"},
                      BadCase{"KeyBeforeHeader", "\nport=1\n[a]\n", "line 2: a setting before the first"},
                      BadCase{"NotAnything", "[a]\nx=1\njust words\n", "line 3: not a [section] header"},
                      BadCase{"NoKey", "[a]\n = 1\n", "line 2: a value without a key"},
                      BadCase{"NotUtf8", "[a]\nname = caf\xe9\n", "line 2: not valid UTF-8"},
                      BadCase{"Overlong", "[a]\nx = \xc0\xaf\n", "line 2: not valid UTF-8"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFile, MissingFileNamesIt) {
  try {
    parse_settings_file("no-such-dir/settings.ini");
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-dir/settings.ini"), std::string::npos);
  }
}

TEST(ConfigFilename, EnvironmentValueUsedUnchangedEvenEmpty) {
  EXPECT_EQ(choose_config_filename(nullptr), "settings.ini");
  EXPECT_EQ(choose_config_filename(""), "");
  EXPECT_EQ(choose_config_filename("conf/other.ini"), "conf/other.ini");
}

TEST(ValueReaders, BooleanRule) {
  for (const char* yes : {"on", "ON", "True", "true", "1"}) EXPECT_TRUE(read_bool(yes)) << yes;
  for (const char* no : {"yes", "enabled", "0", "", "false", "true ; remark", " on"}) EXPECT_FALSE(read_bool(no)) << no;
}

TEST(ValueReaders, NumbersFromTrimmedDecimalText) {
  EXPECT_EQ(read_whole(" 15 "), 15);
  EXPECT_EQ(read_whole("-3"), -3);
  EXPECT_EQ(read_whole("+7"), 7);
  for (const char* bad : {"", "1.5", "abc", "0x10", "++1", "15 minutes"}) EXPECT_EQ(read_whole(bad), std::nullopt) << bad;
  EXPECT_EQ(read_decimal("0.0"), 0.0);
  EXPECT_EQ(read_decimal(" 2.5 "), 2.5);
  EXPECT_EQ(read_decimal("1e3"), 1000.0);
  EXPECT_EQ(read_decimal("12"), 12.0);
  for (const char* bad : {"", "x", "1,5", "2.5m"}) EXPECT_EQ(read_decimal(bad), std::nullopt) << bad;
}

class ConfigurationTest : public ::testing::Test {
 protected:
  MovraRadioAgentConfiguration& config() { return config_; }
  MovraRadioAgentConfiguration config_;
  TempDir dir;
};

const char* const kSample =
    "[DEFAULT]\nport = 4001\n"
    "[movra_service]\nservice_url = https://movra.example\nHeartbeat_Enabled = ON\n"
    "[trbonet]\nhost = dispatch\npassword = 50%off\n"
    "[loggers]\nkeys=root\n[handlers]\nkeys=\n[formatters]\nkeys=\n[logger_root]\nlevel=INFO\nhandlers=\n";

TEST_F(ConfigurationTest, FirstLookupReadsTheNamedFile) {
  ConfigFilenameOverride name(dir.write("other.ini", kSample));
  const SectionMap* movra = config().get("movra_service");
  ASSERT_NE(movra, nullptr);
  EXPECT_TRUE(read_bool(value_or(*movra, "heartbeat_enabled", "True")));
  EXPECT_FALSE(read_bool(value_or(*movra, "catchup_enabled", "false")));
  EXPECT_EQ(movra->at("port"), "4001");
  EXPECT_EQ(config()["trbonet"].at("password"), "50%off");
  EXPECT_EQ(config().get("nothing"), nullptr);
  // The held section itself is handed out.
  EXPECT_EQ(config().get("movra_service"), movra);

  const SettingsMap* all = config().get();
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->count("DEFAULT"), 0u);
  for (const char* s : {"movra_service", "trbonet", "loggers", "handlers", "formatters", "logger_root"}) {
    EXPECT_EQ(all->count(s), 1u) << s;
  }
}

TEST_F(ConfigurationTest, AnEmptySectionNameLooksUpTheWholeMap) {
  const std::string path = dir.write("settings.ini", "[trbonet]\nport=1\nport=2\n");
  ConfigFilenameOverride name(path);
  // An unreadable file gives nothing and no failure, as for get() without a name.
  const SettingsLookup none = config().get("");
  EXPECT_EQ(none.whole, nullptr);
  EXPECT_EQ(none.section, nullptr);

  dir.write("settings.ini", kSample);
  const SettingsLookup all = config().get("");
  ASSERT_NE(all.whole, nullptr);
  EXPECT_EQ(all.whole, config().get());
  EXPECT_EQ(all.section, nullptr);
  EXPECT_EQ(all.whole->count("DEFAULT"), 0u);
  EXPECT_EQ(all.whole->at("trbonet").at("host"), "dispatch");
  EXPECT_EQ(config().get("trbonet").whole, nullptr);
}

TEST_F(ConfigurationTest, FailedReadHoldsNothingAndTheNextLookupRetries) {
  const std::string path = dir.write("settings.ini", "[trbonet]\nport=1\nport=2\n");
  ConfigFilenameOverride name(path);
  EXPECT_EQ(config().get(), nullptr);
  try {
    config().get("trbonet");
    FAIL();
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find(path + ", line 3"), std::string::npos) << e.what();
  }
  EXPECT_THROW(config()["trbonet"], SettingsError);
  dir.write("settings.ini", "[trbonet]\nport=1\n");
  ASSERT_NE(config().get("trbonet"), nullptr);
}

TEST_F(ConfigurationTest, LoadKeepsTheHeldMapWhenTheFileIsBad) {
  const std::string path = dir.write("settings.ini", "[a]\nx=1\n");
  ConfigFilenameOverride name(path);
  ASSERT_NE(config().get("a"), nullptr);
  dir.write("settings.ini", "x=1\n");
  config().load("ignored");
  EXPECT_EQ(config()["a"].at("x"), "1");
  dir.write("settings.ini", "[b]\ny=2\n");
  config().load();
  EXPECT_EQ(config().get("a"), nullptr);
  EXPECT_EQ(config()["b"].at("y"), "2");
}

TEST_F(ConfigurationTest, SetAndAssignReplaceWithoutReadingTheFile) {
  ConfigFilenameOverride name((dir.path / "absent.ini").string());
  config().set({{"a", {{"x", "1"}}}, {"b", {{"y", "2"}}}});
  config().set_section({{"b", {{"z", "3"}}}, {"c", {}}});
  EXPECT_EQ(config()["a"].at("x"), "1");
  EXPECT_EQ(config()["b"], (SectionMap{{"z", "3"}}));
  config().assign("a", {{"w", "4"}});
  EXPECT_EQ(*config().get("a"), (SectionMap{{"w", "4"}}));
  EXPECT_EQ(config().get()->size(), 3u);
  EXPECT_THROW(config()["missing"], SettingsError);
}

}  // namespace
}  // namespace mra::common
