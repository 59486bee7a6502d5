/*
 * Feeds small in-memory settings maps to read_agent_settings and checks the typed fields that come
 * back, or the text of the SettingsError when a value is refused. In the tables that hold refusals
 * an empty optional marks one, so a single test body covers both outcomes. Listen addresses go
 * through parse_listen_address and is_loopback_host first and then through the settings, so the
 * direct parser and the typed result have to agree. The tests share no state, since each builds
 * its own map.
 */
#include "common/agent_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mra::common {
namespace {

// One row for the outbox switch. A row with no expected outbox must carry a value, because the
// refusal check quotes that value in the expected message.
struct SwitchCase {
  const char* name;
  std::optional<std::string> value;  // nothing: no key; the section is there either way
  std::optional<bool> outbox;        // nothing: refused
};

// gtest finds this overload by argument-dependent lookup and prints the case name when a test
// fails. Without it the parameter would be shown as raw bytes.
void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class OutboxSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(OutboxSwitch, ReadsOnAndOffAndRefusesTheRest) {
  // The section is created empty first, so the "absent" row tests a missing key and not a missing
  // section.
  SettingsMap settings{{"agent", {}}};
  if (GetParam().value) settings["agent"]["outbox"] = *GetParam().value;
  if (GetParam().outbox) {
    EXPECT_EQ(read_agent_settings(settings).outbox, *GetParam().outbox);
    return;
  }
  try {
    read_agent_settings(settings);
    // FAIL records the failure and returns from the test body; it does not throw here, so the
    // handler below sees just what the reader threw.
    FAIL() << "no SettingsError";
  } catch (const SettingsError& e) {
    // The value is quoted exactly as given. For "on ; keep events" the whole text appears in the
    // message, which shows that a trailing remark is not cut off before the value is judged.
    EXPECT_EQ(std::string(e.what()),
              "[agent] outbox '" + *GetParam().value + "' is not a boolean (on, true, 1 or off, false, 0)");
  }
}

// The row names become part of the test names, so they must be unique and hold nothing but
// letters, digits and underscores. The rows also fix the matching rules: letter case and outer
// blanks are ignored ("TRUE", " 1 "), while an empty value is refused and not taken as off.
INSTANTIATE_TEST_SUITE_P(Cases, OutboxSwitch,
                         ::testing::Values(SwitchCase{"absent", std::nullopt, false},
                                           SwitchCase{"on", "on", true},
                                           SwitchCase{"upper_true", "TRUE", true},
                                           SwitchCase{"one_padded", " 1 ", true},
                                           SwitchCase{"off", "Off", false},
                                           SwitchCase{"zero", "0", false},
                                           SwitchCase{"false", "false", false},
                                           SwitchCase{"empty", "", std::nullopt},
                                           SwitchCase{"yes", "yes", std::nullopt},
                                           SwitchCase{"remark_in_value", "on ; keep events", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// One row of settings that must be accepted without yielding a listen address. The outbox field is
// there because the last row does switch the outbox on.
struct AbsentCase {
  const char* name;
  SettingsMap settings;
  bool outbox;
  std::string status_listen;
};

TEST(AgentSettings, AbsentSectionsAndKeysLeaveEverythingOff) {
  // The last row puts "port", which the reader does not know, next to outbox = 1. Reading must
  // neither fail on the extra key nor skip the known one.
  const AbsentCase cases[] = {
      {"no settings at all", {}, false, ""},
      {"our key in another section", {{"movra_service", {{"outbox", "on"}}}}, false, ""},
      {"an empty section", {{"agent", {}}}, false, ""},
      {"a blank status_listen", {{"agent", {{"status_listen", "  "}}}}, false, ""},
      // A key lent by [DEFAULT] to every section is not ours to judge.
      {"a key lent by DEFAULT", {{"agent", {{"port", "4020"}, {"outbox", "1"}}}}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentSettings read = read_agent_settings(c.settings);
    EXPECT_EQ(read.outbox, c.outbox);
    EXPECT_EQ(read.status_listen, c.status_listen);
    // A blank status_listen trims to nothing and counts as absent, so no address is parsed and no
    // error is raised.
    EXPECT_FALSE(read.status_address);
  }
}

TEST(AgentSettings, DeliveryDefaultsToOneConnectionWithoutKeepAlive) {
  const AgentSettings read = read_agent_settings({{"agent", {}}});
  EXPECT_EQ(read.connections, 1);
  EXPECT_FALSE(read.keep_alive);
}

struct ConnectionsCase {
  const char* text;
  std::optional<int> connections;  // nothing: refused
};

TEST(AgentSettings, ConnectionsIsAWholeNumberFromOneToSixtyFour) {
  // The bounds are tested from both sides: 1 and 64 are taken, 0 and 65 refused. " 64 " shows that
  // outer blanks are dropped before the number is read, and "2.5" that a fraction is refused, not
  // rounded.
  const ConnectionsCase cases[] = {{"1", 1}, {"32", 32}, {" 64 ", 64}, {"0", std::nullopt},
                                   {"65", std::nullopt}, {"-3", std::nullopt}, {"eight", std::nullopt},
                                   {"2.5", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // keep_alive is switched on in each row, so the accepted counts also show that the two keys
    // are read independently of each other.
    const SettingsMap settings{{"agent", {{"connections", c.text}, {"keep_alive", "on"}}}};
    if (c.connections) {
      const AgentSettings read = read_agent_settings(settings);
      EXPECT_EQ(read.connections, *c.connections);
      EXPECT_TRUE(read.keep_alive);
      continue;
    }
    try {
      read_agent_settings(settings);
      ADD_FAILURE() << "no SettingsError";
    } catch (const SettingsError& e) {
      // Two wordings pass, with or without the range at the end, so a value that is no number at
      // all, such as "eight", may be reported differently from 65.
      const std::string out_of_range = std::string("[agent] connections '") + c.text + "' is not a whole number";
      EXPECT_TRUE(e.what() == out_of_range || e.what() == out_of_range + " from 1 to 64") << e.what();
    }
  }
}

struct CaStoreCase {
  const char* text;  // nullptr: absent
  std::optional<CaStore> store;  // nothing: refused
};

TEST(AgentSettings, CaStoreIsBundleSystemOrBothAndTheBundleByDefault) {
  // A null text and an empty text are different cases: without the key the result is bundle, while
  // a key with an empty value is refused. " Both " checks blanks and letter case together, and
  // "bundle,system" shows that a list is not another spelling of both.
  const CaStoreCase cases[] = {{nullptr, CaStore::bundle},  {"bundle", CaStore::bundle}, {"system", CaStore::system},
                               {" Both ", CaStore::both},   {"SYSTEM", CaStore::system}, {"", std::nullopt},
                               {"windows", std::nullopt}, {"bundle,system", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "absent");
    SectionMap agent;
    if (c.text != nullptr) agent["ca_store"] = c.text;
    const SettingsMap settings{{"agent", agent}};
    if (c.store) {
      EXPECT_EQ(read_agent_settings(settings).ca_store, *c.store);
      continue;
    }
    try {
      read_agent_settings(settings);
      ADD_FAILURE() << "no SettingsError";
    } catch (const SettingsError& e) {
      // c.text cannot be null here, because the null row expects a store and has left through the
      // continue above.
      EXPECT_EQ(e.what(), std::string("[agent] ca_store '") + c.text + "' is not bundle, system or both");
    }
  }
}

struct OutboxSyncCase {
  const char* text;  // nullptr: absent
  std::optional<OutboxSync> sync;  // nothing: refused
};

TEST(AgentSettings, OutboxSyncIsNormalOrFullAndNormalByDefault) {
  // "on" is refused although it is a valid value for outbox: this key takes words of its own, not
  // a boolean.
  const OutboxSyncCase cases[] = {{nullptr, OutboxSync::normal}, {"normal", OutboxSync::normal},
                                  {" FULL ", OutboxSync::full},  {"full", OutboxSync::full},
                                  {"", std::nullopt},            {"always", std::nullopt},
                                  {"on", std::nullopt},          {"extra", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "absent");
    SectionMap agent{{"outbox", "on"}};
    if (c.text != nullptr) agent["outbox_sync"] = c.text;
    const SettingsMap settings{{"agent", agent}};
    if (c.sync) {
      EXPECT_EQ(read_agent_settings(settings).outbox_sync, *c.sync);
      continue;
    }
    try {
      read_agent_settings(settings);
      ADD_FAILURE() << "no SettingsError";
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.what(), std::string("[agent] outbox_sync '") + c.text + "' is not normal or full");
    }
  }
}

// One listen address. A row without a host is a refusal, and its port and loopback fields are then
// not looked at.
struct ListenCase {
  const char* text;
  std::optional<std::string> host;
  int port;
  bool loopback;
};

TEST(AgentSettings, StatusListenIsHostColonPort) {
  // Port 0 and port 65535 are both taken, 65536 is not. An IPv6 host needs brackets, which are
  // stripped from the result: "[::1]:9100" gives "::1", while "::1:9100" is refused because the
  // colon before the port cannot be told from those of the address.
  const ListenCase cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, true},
      {" localhost:0 ", "localhost", 0, true},
      {"[::1]:9100", "::1", 9100, true},
      {"127.8.9.10:65535", "127.8.9.10", 65535, true},
      {"0.0.0.0:9464", "0.0.0.0", 9464, false},
      {"192.168.4.20:9464", "192.168.4.20", 9464, false},
      {"[::]:9464", "::", 9464, false},
      {"9464", std::nullopt, 0, false},
      {":9464", std::nullopt, 0, false},
      {"127.0.0.1:", std::nullopt, 0, false},
      {"127.0.0.1:65536", std::nullopt, 0, false},
      {"127.0.0.1:-1", std::nullopt, 0, false},
      {"127.0.0.1:94x", std::nullopt, 0, false},
      {"::1:9100", std::nullopt, 0, false},
      {"[]:9100", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    const auto address = parse_listen_address(c.text);
    // This has to be an ASSERT, since the lines after it dereference the address or the expected
    // host according to this one answer.
    ASSERT_EQ(address.has_value(), c.host.has_value()) << c.text;
    if (!address) {
      try {
        read_agent_settings({{"agent", {{"status_listen", c.text}}}});
        ADD_FAILURE() << c.text << " was taken";
      } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("[agent] status_listen '") + c.text + "' is not HOST:PORT (a port from 0 to 65535)");
      }
      continue;
    }
    EXPECT_EQ(address->host, *c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
    EXPECT_EQ(is_loopback_host(address->host), c.loopback) << c.text;
    // The typed settings carry the address taken apart, so that no user parses it again.
    const auto typed = read_agent_settings({{"agent", {{"status_listen", c.text}}}}).status_address;
    ASSERT_TRUE(typed) << c.text;
    EXPECT_EQ(typed->host, *c.host) << c.text;
    EXPECT_EQ(typed->port, c.port) << c.text;
  }
  // The text form is kept next to the parsed one, with its outer blanks removed.
  EXPECT_EQ(read_agent_settings({{"agent", {{"status_listen", " 127.0.0.1:9464 "}}}}).status_listen, "127.0.0.1:9464");
}

}  // namespace
}  // namespace mra::common
