// The outbox end to end: queued events survive a stop and a crash of the agent.
#include <signal.h>
#include <sqlite3.h>

#include <fstream>
#include <map>
#include <set>

#include "e2e_fixture.h"

namespace mra::e2e {
namespace {

using Clock = std::chrono::system_clock;

// Rows in the outbox file, read as the sqlite3 shell would while the agent runs; -1 when the
// file is not there or cannot be read.
long long outbox_rows(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return -1;
  sqlite3* db = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_exec(
        db, "SELECT count(*) FROM outbox",
        [](void* out, int, char** values, char**) {
          *static_cast<long long*>(out) = std::atoll(values[0]);
          return 0;
        },
        &rows, nullptr);
  }
  sqlite3_close(db);
  return rows;
}

// `count` position reports, radio 1 + i % 10, each a metre or so further on, dated a second
// apart, starting a second after the simulator's login.
std::vector<Json> position_reports(int count, Clock::time_point t) {
  std::vector<Json> scenario = {{{"wait", "login"}}};
  for (int i = 0; i < count; ++i) {
    const int device = 1 + i % 10;
    scenario.push_back(event_step(
        1.0 + 0.02 * i, "DeviceLocationChanged",
        {{"GPSData", Json::array({fix_json(device, 60.1 + 0.001 * i, 24.9 + 0.001 * i, t + std::chrono::seconds(i))})}}));
  }
  return scenario;
}

class OutboxE2eTest : public E2eTest {
 protected:
  std::filesystem::path outbox() const { return prog_ / "radio-outbox"; }

  void write_outbox_settings() { write_settings("", "\n[agent]\noutbox = on\n"); }

  // A first run that keeps `count` position reports in the outbox (Movra refusing every
  // connection) and is stopped; Movra takes requests again afterwards.
  void keep_reports_and_stop(int count) {
    make_program_dir();
    start_sink();
    set_faults({{"refuse", true}});
    start_sim(position_reports(count, Clock::now()));
    write_outbox_settings();
    ChildProcess& first = start_agent({"console"});
    ASSERT_TRUE(poll_until(30s, [&] { return outbox_rows(outbox()) == count || !first.running(); }))
        << "rows: " << outbox_rows(outbox()) << "\n" << first.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait_exit(10s), 0) << first.err();
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(outbox_rows(outbox()), count) << "a stop keeps what is queued";
    set_faults({{"refuse", false}});
  }

  // Position observations as the sink received them: (radio, recorded time) in arrival order.
  std::vector<std::pair<std::string, long long>> received() const {
    std::vector<std::pair<std::string, long long>> out;
    for (const auto& o : bodies("observation")) {
      if (o["additional"].value("event_action", "") != "device_location_changed") continue;
      out.emplace_back(o.value("subject_name", ""), time_text_us(o["recorded_at"]));
    }
    return out;
  }

  // Every report arrived; returns how many arrived more than once.
  static size_t expect_all(int count, const std::vector<std::pair<std::string, long long>>& got) {
    const std::set<std::pair<std::string, long long>> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(count)) << "every queued event arrives";
    return got.size() - distinct.size();
  }

  // Each radio's reports arrived in the order they were made.
  static void expect_in_order_per_radio(const std::vector<std::pair<std::string, long long>>& got) {
    std::map<std::string, long long> last;
    for (const auto& [radio, at] : got) {
      const auto it = last.find(radio);
      if (it != last.end()) {
        EXPECT_LT(it->second, at) << radio << " out of order";
      }
      last[radio] = at;
    }
  }
};

TEST_F(OutboxE2eTest, EventsQueuedWhileMovraRefusesArriveOnceAfterAStopAndAStart) {
  constexpr int kEvents = 50;
  keep_reports_and_stop(kEvents);
  if (HasFatalFailure()) return;
  ChildProcess& second = start_agent({"console"});
  ASSERT_TRUE(poll_until(45s, [&] { return received().size() >= static_cast<size_t>(kEvents) || !second.running(); }))
      << received().size() << "\n" << second.err();
  ASSERT_TRUE(poll_until(10s, [&] { return outbox_rows(outbox()) == 0; })) << outbox_rows(outbox());
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait_exit(10s), 0);

  EXPECT_EQ(expect_all(kEvents, received()), 0u) << "none twice";
  expect_in_order_per_radio(received());
  const std::string log = read_text(prog_ / "agent.log");
  EXPECT_NE(log.find("Restored 50 queued events from the outbox."), std::string::npos);
  EXPECT_EQ(outbox_rows(outbox()), 0);
}

// A stop while Movra holds its answer ends the post at once rather than waiting out its deadline
// (or leaving the sender behind at exit), and the event of that post stays for the next start.
TEST_F(OutboxE2eTest, AStopWhileMovraHoldsItsAnswerEndsThePostAndKeepsItsEvent) {
  constexpr int kEvents = 5;
  make_program_dir();
  start_sink();
  set_faults({{"delay_ms", 120000}});
  start_sim(position_reports(kEvents, Clock::now()));
  write_outbox_settings();
  ChildProcess& first = start_agent({"console"});
  ASSERT_TRUE(poll_until(30s, [&] { return outbox_rows(outbox()) == kEvents || !first.running(); }))
      << "rows: " << outbox_rows(outbox()) << "\n" << first.err();
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait_exit(10s), 0) << first.err();
  const std::string first_log = read_text(prog_ / "agent.log");
  EXPECT_EQ(first_log.find("Sender threads still busy at exit"), std::string::npos) << first_log;
  EXPECT_EQ(outbox_rows(outbox()), kEvents) << "the held post's event is kept too";

  set_faults({{"delay_ms", 0}});
  ChildProcess& second = start_agent({"console"});
  ASSERT_TRUE(poll_until(45s, [&] { return outbox_rows(outbox()) == 0 || !second.running(); }))
      << outbox_rows(outbox()) << "\n" << second.err();
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait_exit(10s), 0);
  expect_all(kEvents, received());
}

// A typo in the Movra address used to pass `check`, and every post then failed as if the
// service had refused it, so the whole outbox was emptied. Such an address is refused before
// anything starts, by `check` and by the start alike, and every queued event stays.
TEST_F(OutboxE2eTest, AMalformedMovraAddressIsRefusedAndEveryQueuedEventIsKept) {
  constexpr int kEvents = 50;
  keep_reports_and_stop(kEvents);
  if (HasFatalFailure()) return;
  const std::string settings = read_text(prog_ / "settings.ini");
  const std::string good = "https://127.0.0.1:" + std::to_string(sink_port_);
  for (const std::string bad : {"https://127.0.0.1:99999", "https:// 127.0.0.1", "https://"}) {
    std::string text = settings;
    text.replace(text.find(good), good.size(), bad);
    std::ofstream(prog_ / "settings.ini", std::ios::trunc) << text;
    const std::string expected = "settings.ini, line 2: [movra_service] service_url '" + bad + "'";

    ChildProcess& check = start_agent({"check"});
    ASSERT_EQ(check.wait_exit(15s), 1) << check.out();
    EXPECT_NE(check.out().find("problem: " + expected), std::string::npos) << check.out();
    ChildProcess& agent = start_agent({"console"});
    ASSERT_EQ(agent.wait_exit(15s), 1) << agent.err();
    EXPECT_NE(agent.err().find(expected), std::string::npos) << agent.err();
    EXPECT_EQ(outbox_rows(outbox()), kEvents) << bad;
  }
  EXPECT_TRUE(received().empty());
}

// Another process (a backup tool, the sqlite3 shell) holds the outbox locked while the agent
// starts: the agent waits, runs without a copy, opens the file once it is free and delivers what
// it held; nothing is moved aside.
TEST_F(OutboxE2eTest, AnOutboxHeldLockedAtStartIsWaitedForAndNothingIsLost) {
  constexpr int kEvents = 15;
  keep_reports_and_stop(kEvents);
  if (HasFatalFailure()) return;

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(outbox().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  ChildProcess& second = start_agent({"console"});
  common::clock().sleep_for(8s);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  ASSERT_TRUE(poll_until(45s, [&] { return received().size() >= static_cast<size_t>(kEvents) || !second.running(); }))
      << received().size() << "\n" << second.err();
  ASSERT_TRUE(poll_until(10s, [&] { return outbox_rows(outbox()) == 0; })) << outbox_rows(outbox());
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait_exit(10s), 0);

  EXPECT_EQ(expect_all(kEvents, received()), 0u) << "none twice";
  expect_in_order_per_radio(received());
  const std::string log = read_text(prog_ / "agent.log");
  EXPECT_NE(log.find("is held locked by another process"), std::string::npos) << log;
  EXPECT_NE(log.find("is open; queued events are kept again"), std::string::npos) << log;
  for (const auto& entry : std::filesystem::directory_iterator(prog_)) {
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
  }
}

TEST_F(OutboxE2eTest, AKillWhilePostingAtFullSpeedLosesNothing) {
  constexpr int kEvents = 400;
  make_program_dir();
  start_sink();
  set_faults({{"refuse", true}});
  start_sim(position_reports(kEvents, Clock::now()));
  write_outbox_settings();
  ChildProcess& first = start_agent({"console"});
  ASSERT_TRUE(poll_until(40s, [&] { return outbox_rows(outbox()) == kEvents || !first.running(); }))
      << "rows: " << outbox_rows(outbox()) << "\n" << first.err();
  set_faults({{"refuse", false}});
  // In the middle of the flood.
  ASSERT_TRUE(poll_until(40s, [&] { return received().size() >= 20 || !first.running(); })) << first.err();
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait_exit(10s).has_value());
  const size_t before_crash = received().size();
  ASSERT_LT(before_crash, static_cast<size_t>(kEvents)) << "the kill came too late to test anything";

  ChildProcess& second = start_agent({"console"});
  ASSERT_TRUE(poll_until(60s, [&] {
    std::set<std::pair<std::string, long long>> distinct;
    for (const auto& r : received()) distinct.insert(r);
    return distinct.size() >= static_cast<size_t>(kEvents) || !second.running();
  })) << received().size() << "\n" << second.err();
  ASSERT_TRUE(poll_until(10s, [&] { return outbox_rows(outbox()) == 0; })) << outbox_rows(outbox());
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait_exit(10s), 0);

  // Order is not asked for here: while Movra refused, each retried event went to the back of
  // the queue, as it does without the outbox.
  EXPECT_LE(expect_all(kEvents, received()), 1u) << "at most the one in flight twice";
}

TEST_F(OutboxE2eTest, WithTheOutboxOffNoFileIsMade) {
  make_program_dir();
  start_sink();
  start_sim(position_reports(5, Clock::now()));
  write_settings();
  ChildProcess& agent = start_agent({"console"});
  ASSERT_TRUE(poll_until(30s, [&] { return received().size() >= 5 || !agent.running(); })) << agent.err();
  agent.signal(SIGTERM);
  ASSERT_EQ(agent.wait_exit(10s), 0);
  EXPECT_FALSE(std::filesystem::exists(outbox()));
  EXPECT_EQ(read_text(prog_ / "agent.log").find("outbox"), std::string::npos);
}

}  // namespace
}  // namespace mra::e2e
