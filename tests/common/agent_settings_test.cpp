#include "common/agent_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mra::common {
namespace {

struct SwitchCase {
  const char* name;
  std::optional<std::string> value;  // nothing: no key; the section is there either way
  std::optional<bool> outbox;        // nothing: refused
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

class OutboxSwitch : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(OutboxSwitch, ReadsOnAndOffAndRefusesTheRest) {
  SettingsMap settings{{"agent", {}}};
  if (GetParam().value) settings["agent"]["outbox"] = *GetParam().value;
  if (GetParam().outbox) {
    EXPECT_EQ(read_agent_settings(settings).outbox, *GetParam().outbox);
    return;
  }
  try {
    read_agent_settings(settings);
    FAIL() << "no SettingsError";
  } catch (const SettingsError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[agent] outbox '" + *GetParam().value + "' is not a boolean (on, true, 1 or off, false, 0)");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutboxSwitch,
                         ::testing::Values(SwitchCase{"absent", std::nullopt, false},
                                           SwitchCase{"on", "on", true},
                                           SwitchCase{"upper_true", "TRUE", true},
                                           SwitchCase{"one_padded", " 1 ", true},
                                           SwitchCase{"off", "Off", false},
                                           SwitchCase{"zero", "0", false},
                                           SwitchCase{"false", "false", false},
                                           SwitchCase{"empty", "", false},
                                           SwitchCase{"yes", "yes", std::nullopt},
                                           SwitchCase{"remark_in_value", "on ; keep events", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentSettings, WithoutTheSectionEverythingIsOffAndUnknownKeysAreIgnored) {
  const AgentSettings none = read_agent_settings({{"movra_service", {{"outbox", "on"}}}});
  EXPECT_FALSE(none.outbox);
  EXPECT_TRUE(none.status_listen.empty());
  // A key lent by [DEFAULT] to every section is not ours to judge.
  EXPECT_TRUE(read_agent_settings({{"agent", {{"port", "4020"}, {"outbox", "1"}}}}).outbox);
}

}  // namespace
}  // namespace mra::common
