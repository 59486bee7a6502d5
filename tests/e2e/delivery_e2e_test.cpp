// Concurrent, kept-alive delivery end to end: many posts in flight, each radio's in order.
#include <signal.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "e2e_fixture.h"

namespace mra::e2e {
namespace {

constexpr int RADIOS = 40;
constexpr int FIXES = 8;

// The fix number of a posted latitude (see the scenario below).
int fix_of(double lat) { return static_cast<int>(std::lround((lat - 60.0) / 0.001)); }

TEST_F(E2eTest, EightConnectionsKeptAliveDeliverEveryFixOnceAndEachRadioInOrder) {
  make_program_dir();
  start_sink();
  // Answers that take a while keep several posts in flight at once.
  set_faults({{"delay_ms", 20}});
  const auto t = std::chrono::system_clock::now();
  std::vector<Json> scenario = {{{"wait", "login"}}};
  for (int k = 0; k < FIXES; ++k) {
    for (int id = 1; id <= RADIOS; ++id) {
      const double at = 3.0 + 0.01 * (k * RADIOS + id);
      scenario.push_back(event_step(at, "DeviceLocationChanged",
                                    {{"GPSData", Json::array({fix_json(id, 60.0 + 0.001 * k, 24.9 + 0.001 * id,
                                                                       t + std::chrono::seconds(k))})}}));
    }
  }
  start_sim(scenario, 0, RADIOS);
  write_settings("", "\n[agent]\nconnections = 8\nkeep_alive = on\n", "INFO");
  ChildProcess& agent = start_agent({"console"});

  // An outage in the middle: the posts it refuses are retried, each before its radio's next.
  ASSERT_TRUE(poll_until(60s, [&] { return bodies("observation").size() >= RADIOS * FIXES / 3 || !agent.running(); }));
  set_faults({{"status", 503}});
  std::this_thread::sleep_for(300ms);
  set_faults({{"status", 0}});
  poll_until(60s, [&] { return bodies("observation").size() >= RADIOS * FIXES || !agent.running(); });
  agent.signal(SIGINT);
  agent.signal(SIGINT);
  agent.wait_exit(10s);

  std::map<std::string, std::vector<int>> fixes;
  for (const auto& o : bodies("observation")) {
    fixes[o.value("subject_name", "")].push_back(fix_of(o["location"].value("lat", 0.0)));
  }
  std::vector<int> in_order(FIXES);
  for (int k = 0; k < FIXES; ++k) in_order[k] = k;
  ASSERT_EQ(fixes.size(), static_cast<std::size_t>(RADIOS));
  for (const auto& [radio, seen] : fixes) EXPECT_EQ(seen, in_order) << radio;

  std::set<long long> connections;
  std::size_t refused = 0;
  for (const auto& r : sink_records()) {
    if (r.value("status", 0) == 200) connections.insert(r.value("connection", 0LL));
    if (r.value("status", 0) == 503) ++refused;
  }
  EXPECT_GT(refused, 0U) << "the outage came too late to be seen";
  // Kept alive: far fewer connections than posts.
  EXPECT_LE(connections.size(), static_cast<std::size_t>(RADIOS * FIXES / 8));
  EXPECT_NE(read_text(prog_ / "agent.log").find("with 8 connections"), std::string::npos);
}

}  // namespace
}  // namespace mra::e2e
