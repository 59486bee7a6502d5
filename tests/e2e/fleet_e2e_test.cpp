// A large fleet end to end: every radio of 10,000 logs in with the device list and has its
// fix delivered to the Movra service.
#include <signal.h>

#include <set>
#include <string>

#include "e2e_fixture.h"

namespace mra::e2e {
namespace {

constexpr int RADIOS = 10000;

// Counts the requests the sink answered with 200, without parsing them.
std::size_t answered(const std::string& sink_log) {
  std::size_t n = 0;
  for (auto at = sink_log.find("\"status\":200"); at != std::string::npos; at = sink_log.find("\"status\":200", at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(E2eTest, TenThousandRadiosLogInAndEachFixIsDelivered) {
  make_program_dir();
  start_sink();
  const auto t = std::chrono::system_clock::now();
  std::vector<Json> scenario = {{{"wait", "login"}}};
  for (int id = 1; id <= RADIOS; ++id) {
    // Late enough for the agent to have loaded the list: fixes of unlisted radios are dropped.
    scenario.push_back(event_step(15.0, "DeviceLocationChanged",
                                  {{"GPSData", Json::array({fix_json(id, 60.0 + 0.00001 * id, 24.9 + 0.00001 * id, t)})}}));
  }
  start_sim(scenario, 0, RADIOS);
  // Info level: ten thousand events logged at debug level would be most of the work.
  write_settings("", "", "INFO");
  ChildProcess& agent = start_agent({"console"});

  ASSERT_TRUE(poll_until(60s, [&] {
    return read_text(prog_ / "agent.log").find("Loaded " + std::to_string(RADIOS) + " devices") != std::string::npos ||
           !agent.running();
  })) << "the device list did not load: " << read_text(prog_ / "agent.log").substr(0, 4000);
  // Heartbeats are answered too; the count only tells when to look closer.
  poll_until(600s, [&] { return answered(read_text(dir_ / "sink.jsonl")) >= RADIOS || !agent.running(); });

  std::set<std::string> delivered;
  poll_until(30s, [&] {
    for (const auto& o : bodies("observation")) delivered.insert(o.value("subject_name", ""));
    return delivered.size() >= RADIOS || !agent.running();
  });
  EXPECT_EQ(delivered.size(), static_cast<std::size_t>(RADIOS)) << "radios with an observation at the sink";
  for (int id : {1, 2, RADIOS / 2, RADIOS}) EXPECT_TRUE(delivered.contains("Unit " + std::to_string(id))) << id;
  EXPECT_EQ(read_text(prog_ / "agent.log").find("Failed to connect with TRBOnet"), std::string::npos);
  agent.signal(SIGINT);
  agent.signal(SIGINT);
  agent.wait_exit(10s);
}

}  // namespace
}  // namespace mra::e2e
