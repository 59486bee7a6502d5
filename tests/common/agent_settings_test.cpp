#include "common/agent_settings.h"

#include <gtest/gtest.h>

namespace mra::common {
namespace {

TEST(AgentSettings, AbsentSectionOrKeyLeavesEverythingOff) {
  EXPECT_EQ(read_agent_settings({}).status_listen, "");
  EXPECT_FALSE(read_agent_settings({}).outbox);
  EXPECT_EQ(read_agent_settings({{"agent", {{"status_listen", "  "}}}}).status_listen, "");
}

struct ListenCase {
  const char* text;
  std::optional<std::string> host;
  int port;
  bool loopback;
};

TEST(AgentSettings, StatusListenIsHostColonPort) {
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
  }
  EXPECT_EQ(read_agent_settings({{"agent", {{"status_listen", " 127.0.0.1:9464 "}}}}).status_listen, "127.0.0.1:9464");
}

}  // namespace
}  // namespace mra::common
