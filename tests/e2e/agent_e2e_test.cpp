// The agent as real processes on 127.0.0.1, with dispatch-sim in scripted mode and movra-sink.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <httplib.h>

#include "e2e_fixture.h"

namespace mra::e2e {
namespace {

using Clock = std::chrono::system_clock;

std::vector<Json> with_action(const std::vector<Json>& observations, const std::string& action) {
  std::vector<Json> out;
  for (const auto& o : observations) {
    if (o["additional"].value("event_action", "") == action) out.push_back(o);
  }
  return out;
}

std::vector<Json> of_subject(const std::vector<Json>& observations, const std::string& subject) {
  std::vector<Json> out;
  for (const auto& o : observations) {
    if (o.value("subject_name", "") == subject) out.push_back(o);
  }
  return out;
}

// A port nothing listens on at the moment.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Children started while this lives inherit a umask that lets everyone read and write new
// files, as an interactive shell may have.
class OpenUmask {
 public:
  OpenUmask() : previous_(::umask(0)) {}
  ~OpenUmask() { ::umask(previous_); }
  OpenUmask(const OpenUmask&) = delete;
  OpenUmask& operator=(const OpenUmask&) = delete;

 private:
  mode_t previous_;
};

// The agent's own files hold positions and names: no access for other users.
void expect_private(const std::filesystem::path& file) {
  // On Windows the program directory's access list decides, which install sets.
  if (E2eTest::windows_agent()) return;
  const auto perms = std::filesystem::status(file).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none) << file;
  EXPECT_EQ(perms & std::filesystem::perms::group_write, std::filesystem::perms::none) << file;
}

// Two console interrupts: the first warns, the second stops; the process ends within a few
// seconds, with status 0.
void stop_console(ChildProcess& agent) {
  agent.signal(SIGINT);
  ASSERT_TRUE(agent.wait_for_line("Another Keyboard Interrupt within 10 seconds will stop the program.", 5s))
      << agent.out();
  const auto asked = std::chrono::steady_clock::now();
  agent.signal(SIGINT);
  const auto status = agent.wait_exit(10s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_EQ(status, 0) << agent.err();
  EXPECT_LT(took, 3s) << "the console stop took too long";
  EXPECT_NE(agent.out().find("Keyboard interrupt, in connection_monitor_loop. Stopping the MOVRA Agent."),
            std::string::npos);
}

TEST_F(E2eTest, NormalFlowInTheConsole) {
  make_program_dir();
  start_sink();
  const auto t = Clock::now();
  Json inactive_set = {{"$type", "NotifyChangeStatusMessage"},
                       {"ObjectType", enum_json("ObjectType", 4)},
                       {"Action", 1},
                       {"Date", date_json(t)},
                       {"DeviceID", 4},
                       {"Gps", fix_json(4, 60.14, 24.94, t)},
                       {"StatusName", "Inactive"},
                       {"Severity", enum_json("SeverityLevel", 1)}};
  Json inactive_clear = inactive_set;
  inactive_clear["Action"] = 2;
  Json alarm_set = inactive_set;
  alarm_set["DeviceID"] = 3;
  alarm_set["StatusName"] = "Alarm";
  alarm_set["Gps"] = fix_json(3, 60.13, 24.93, t);
  alarm_set["Severity"] = enum_json("SeverityLevel", 3);
  Json alarm_clear = alarm_set;
  alarm_clear["Action"] = 2;
  Json voice = {{"$type", "NotifyMessage"},
                {"ObjectType", enum_json("ObjectType", 3)},
                {"Date", date_json(t)},
                {"DeviceID", 2},
                {"Sender", "Unit 2"},
                {"Name", "Unit 2"},
                {"NotifyClass", 32},
                {"AudioRecordID", ""},
                {"Gps", fix_json(2, 60.12, 24.92, t)}};
  Json voice_end = voice;
  voice_end["AudioRecordID"] = "rec-1";
  voice_end["Date"] = date_json(t + 1s);
  start_sim({
      {{"wait", "login"}},
      event_step(1.0, "DeviceLocationChanged", {{"GPSData", Json::array({fix_json(1, 60.11, 24.91, t)})}}),
      event_step(1.2, "DeviceLocationChanged", {{"GPSData", Json::array({fix_json(1, 60.12, 24.95, t + 1s)})}}),
      event_step(1.4, "NotifyMessagesChanged", {{"ChangedObject", voice}}),
      event_step(2.0, "NotifyMessagesChanged", {{"ChangedObject", voice_end}}),
      event_step(2.2, "NotifyChangeStatusMessagesChanged", {{"ChangedObject", alarm_set}}),
      event_step(2.8, "NotifyChangeStatusMessagesChanged", {{"ChangedObject", alarm_clear}}),
      event_step(3.0, "NotifyChangeStatusMessagesChanged", {{"ChangedObject", inactive_set}}),
      event_step(3.6, "NotifyChangeStatusMessagesChanged", {{"ChangedObject", inactive_clear}}),
      event_step(3.8, "DeviceStateChanged",
                 {{"DeviceId", 5}, {"State", enum_json("DeviceState", 0)}, {"HasGps", false}}),
      event_step(4.0, "DevicesChanged",
                 {{"Action", enum_json("ChangeAction", 2)},
                  {"ChangedObject", device_json(6, 3, 1, fix_json(6, 60.16, 24.96, t))}}),
  });
  write_settings();
  ChildProcess& agent = [&]() -> ChildProcess& {
    OpenUmask open_umask;
    return start_agent({"console"});
  }();

  // Two heartbeats: one right after the connection, the next a monitor cycle later.
  ASSERT_TRUE(poll_until(40s, [&] { return bodies("heartbeat").size() >= 2 || !agent.running(); })) << agent.err();
  ASSERT_TRUE(agent.running()) << agent.err();
  const auto heartbeats = bodies("heartbeat");
  for (const auto& h : heartbeats) {
    EXPECT_EQ(h["heartbeat"]["interval"], 15);
    EXPECT_EQ(h["datasource"]["connected"], true);
  }
  const double gap_s = static_cast<double>(time_text_us(heartbeats[1]["_received_at"]) -
                                           time_text_us(heartbeats[0]["_received_at"])) / 1e6;
  EXPECT_GE(gap_s, 14.5);
  EXPECT_LE(gap_s, 20.0);

  const auto observations = bodies("observation");
  const auto positions = of_subject(with_action(observations, "device_location_changed"), "Unit 1");
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_DOUBLE_EQ(positions[1]["location"]["lat"].get<double>(), 60.12);
  EXPECT_DOUBLE_EQ(positions[1]["location"]["lon"].get<double>(), 24.95);
  EXPECT_EQ(positions[1]["additional"]["radio_state"], "online-gps");

  const auto voice_start = of_subject(with_action(observations, "voice_call_start"), "Unit 2");
  ASSERT_EQ(voice_start.size(), 1u);
  const auto located = of_subject(with_action(observations, "location_requested"), "Unit 2");
  ASSERT_EQ(located.size(), 1u);
  EXPECT_TRUE(located[0]["additional"].contains("location_requested_at"));
  EXPECT_TRUE(located[0]["additional"].contains("last_voice_call_start_at"));
  EXPECT_NE(agent.out().find("Querying location for device_id: 2"), std::string::npos);

  const auto alarm = of_subject(with_action(observations, "notify_change_status_message"), "Unit 3");
  ASSERT_EQ(alarm.size(), 2u);
  EXPECT_EQ(alarm[0]["additional"]["radio_state"], "alarm");
  EXPECT_NE(alarm[1]["additional"]["radio_state"], "alarm");
  const auto inactive = of_subject(with_action(observations, "notify_change_status_message"), "Unit 4");
  ASSERT_EQ(inactive.size(), 2u);
  EXPECT_EQ(inactive[0]["additional"]["radio_state"], "offline");
  EXPECT_NE(inactive[1]["additional"]["radio_state"], "offline");

  const auto state = of_subject(with_action(observations, "device_state_changed"), "Unit 5");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0]["additional"]["radio_state"], "offline");
  const auto changed = of_subject(with_action(observations, "device_changed"), "Unit 6");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_DOUBLE_EQ(changed[0]["location"]["lat"].get<double>(), 60.16);

  // The run used the program directory, not the working directory it was started in.
  EXPECT_TRUE(std::filesystem::exists(prog_ / "radio-statusdb"));
  EXPECT_TRUE(std::filesystem::exists(prog_ / "agent.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "work" / "radio-statusdb"));
  expect_private(prog_ / "radio-statusdb");
  expect_private(prog_ / "agent.log");
  stop_console(agent);
}

TEST_F(E2eTest, JsonFileLogHasOneParsableObjectPerLine) {
  make_program_dir();
  start_sink();
  const auto t = Clock::now();
  start_sim({
      {{"wait", "login"}},
      event_step(1.0, "DeviceLocationChanged", {{"GPSData", Json::array({fix_json(1, 60.11, 24.91, t)})}}),
  });
  write_settings("", "", "DEBUG", true);
  ChildProcess& agent = start_agent({"console"});
  ASSERT_TRUE(poll_until(40s, [&] {
    return (!bodies("heartbeat").empty() && !bodies("observation").empty()) || !agent.running();
  })) << agent.err();
  ASSERT_TRUE(agent.running()) << agent.err();
  stop_console(agent);

  std::ifstream log(prog_ / "agent.log", std::ios::binary);
  std::string line;
  std::vector<Json> records;
  while (std::getline(log, line)) {
    Json record;
    ASSERT_NO_THROW(record = Json::parse(line)) << line;
    for (const char* key : {"time", "level", "logger", "thread", "message"}) {
      ASSERT_TRUE(record.contains(key) && record[key].is_string()) << key << " in " << line;
    }
    records.push_back(std::move(record));
  }
  ASSERT_FALSE(records.empty());
  const auto has_message = [&](const std::string& message) {
    return std::any_of(records.begin(), records.end(), [&](const Json& r) { return r["message"] == message; });
  };
  EXPECT_TRUE(has_message("Stopping MovraRadioAgentApp"));
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const Json& r) {
    return r["message"].get<std::string>().rfind("Starting MovraRadioAgentApp (version ", 0) == 0 &&
           r["level"] == "INFO" && r["logger"] == "movraradioagent";
  }));
  // Lines written while a device event was delivered name its radio and the task's kind.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const Json& r) {
    return r.value("task_kind", "") == "device-event" && r.value("radio_id", "") == "1001";
  }));
  // The console keeps the text layout.
  EXPECT_NE(agent.out().find("]: Stopping MovraRadioAgentApp\n"), std::string::npos)
      << agent.out();
}

TEST_F(E2eTest, AServerCertificateOfAnotherCaIsRefusedAndNothingIsDelivered) {
  make_program_dir();
  // The agent's bundle holds the first sink's CA; its settings name the second sink.
  start_sink({}, "trusted-sink.jsonl");
  start_sink(dir_ / "other-ca.pem");
  const auto t = Clock::now();
  start_sim({{{"wait", "login"}},
             event_step(0.5, "DeviceLocationChanged", {{"GPSData", Json::array({fix_json(1, 60.11, 24.91, t)})}})});
  write_settings();
  ChildProcess& agent = start_agent({"console"});

  // The heartbeat and the position are tried, refused by the TLS check, and put back.
  ASSERT_TRUE(poll_until(30s, [&] {
    return agent.out().find("The post did not reach MOVRA: SSL certificate problem") != std::string::npos ||
           !agent.running();
  })) << agent.out();
  ASSERT_TRUE(agent.running()) << agent.err();
  EXPECT_TRUE(bodies("heartbeat").empty());
  EXPECT_TRUE(bodies("observation").empty());
  EXPECT_TRUE(read_text(dir_ / "trusted-sink.jsonl").find("observation") == std::string::npos);
  stop_console(agent);
}

// A corporate CA that only the machine trusts: with ca_store = bundle the agent refuses the
// service it signed, with system or both it delivers. The bundle holds another sink's CA.
TEST_F(E2eTest, ACaOnlyInTheSystemStoreIsTrustedWithSystemOrBothAndRefusedWithTheBundle) {
  make_program_dir();
  start_sink({}, "bundle-sink.jsonl");
  const auto system_ca = dir_ / "system-ca.pem";
  start_sink(system_ca);
  start_sim({{{"wait", "login"}}});
  const auto env = trust_as_system_root(system_ca);
  struct Row {
    const char* ca_store;
    bool delivered;
  };
  for (const Row row : {Row{"bundle", false}, Row{"system", true}, Row{"both", true}}) {
    SCOPED_TRACE(row.ca_store);
    write_settings("", std::string("\n[agent]\nca_store = ") + row.ca_store + "\n");
    const size_t before = bodies("heartbeat").size();
    ChildProcess& agent = start_agent({"console"}, env);
    if (row.delivered) {
      ASSERT_TRUE(poll_until(40s, [&] { return bodies("heartbeat").size() > before || !agent.running(); }))
          << agent.out();
    } else {
      ASSERT_TRUE(poll_until(40s, [&] {
        return agent.out().find("The post did not reach MOVRA: SSL certificate problem") != std::string::npos ||
               !agent.running();
      })) << agent.out();
      EXPECT_EQ(bodies("heartbeat").size(), before);
    }
    ASSERT_TRUE(agent.running()) << agent.err();
    stop_console(agent);
  }
  EXPECT_TRUE(read_text(dir_ / "bundle-sink.jsonl").find("heartbeat") == std::string::npos);
}

TEST_F(E2eTest, StatusSurvivesARestartAndCatchUpPostsHistory) {
  make_program_dir();
  start_sink();
  // Random fleet events for three seconds after the first login, then quiet: the fleet's
  // fixes are the history the second run catches up on.
  start_sim({{{"wait", "login"}}, {{"at", 0}, {"action", "rate"}, {"rate", 10}}, {{"at", 3}, {"action", "rate"}, {"rate", 0}}});
  write_settings();
  ChildProcess& first = [&]() -> ChildProcess& {
    OpenUmask open_umask;
    return start_agent({});  // service mode
  }();
  ASSERT_TRUE(poll_until(20s, [&] { return bodies("observation").size() >= 10 || !first.running(); })) << first.err();
  // Until the fleet is quiet and everything is posted.
  size_t seen = 0;
  poll_until(15s, [&] {
    const size_t now = bodies("observation").size();
    if (now == seen) return true;
    seen = now;
    common::clock().sleep_for(1500ms);
    return false;
  });
  const auto asked = std::chrono::steady_clock::now();
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait_exit(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "the service stop took too long";
  // Service mode prints the CA bundle line, then sends its standard streams to /dev/null.
  const std::string printed = first.out();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
  expect_private(prog_ / "radio-statusdb");
  expect_private(prog_ / "agent.log");

  const auto live = bodies("observation");
  long long latest = 0;
  std::set<std::string> moved;
  for (const auto& o : live) {
    latest = std::max(latest, time_text_us(o["additional"]["event_time"]));
    if (o["additional"]["event_action"] == "device_location_changed") moved.insert(o["subject_name"]);
  }
  ASSERT_FALSE(moved.empty());
  const size_t heartbeats_before = bodies("heartbeat").size();

  write_settings("catchup_enabled = on\nhistory_hours = 2\n");
  ChildProcess& second = start_agent({});
  ASSERT_TRUE(poll_until(20s, [&] { return bodies("heartbeat").size() > heartbeats_before || !second.running(); }));
  const Json next = bodies("heartbeat")[heartbeats_before];
  EXPECT_NEAR(static_cast<double>(time_text_us(next["datasource"]["latest_at"])), static_cast<double>(latest), 1000.0)
      << next.dump();

  std::set<std::string> caught_up;
  poll_until(20s, [&] {
    caught_up.clear();
    const auto all = bodies("observation");
    for (size_t i = live.size(); i < all.size(); ++i) {
      EXPECT_EQ(all[i]["additional"]["radio_state"], "na") << all[i].dump();
      EXPECT_EQ(all[i]["additional"]["event_action"], "history_data_received");
      caught_up.insert(all[i]["subject_name"]);
    }
    return std::includes(caught_up.begin(), caught_up.end(), moved.begin(), moved.end());
  });
  EXPECT_TRUE(std::includes(caught_up.begin(), caught_up.end(), moved.begin(), moved.end()))
      << "every radio that moved in the first run has its history posted";
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait_exit(10s), 0);
  const std::string log = read_text(prog_ / "agent.log");
  EXPECT_NE(log.find("Query history for radio"), std::string::npos);
}

TEST_F(E2eTest, DispatchServerDownAtStartThenKilledWhileRunning) {
  make_program_dir();
  start_sink();
  const int port = free_port();
  sim_port_ = port;
  write_settings();
  ChildProcess& agent = start_agent({"console"});
  const auto connected = [&](bool value) {
    std::vector<Json> out;
    for (const auto& h : bodies("heartbeat")) {
      if (h["datasource"]["connected"] == value) out.push_back(h);
    }
    return out;
  };

  // Down at start: heartbeats say so, with the back-off's growing intervals.
  ASSERT_TRUE(poll_until(15s, [&] { return !connected(false).empty() || !agent.running(); })) << agent.err();
  EXPECT_EQ(connected(false)[0]["heartbeat"]["interval"], 4);
  ChildProcess& sim = start_sim({}, port);
  ASSERT_TRUE(poll_until(20s, [&] { return !connected(true).empty(); }));
  const auto down = connected(false);
  ASSERT_GE(down.size(), 2u);
  EXPECT_EQ(down[1]["heartbeat"]["interval"], 8);
  const Json up = connected(true)[0];
  EXPECT_GT(time_text_us(up["datasource"]["connection_changed_at"]),
            time_text_us(down.back()["datasource"]["connection_changed_at"]));
  const std::string log = read_text(prog_ / "agent.log");
  for (const char* line : {"Attempting first reconnect.", "Will attempt reconnect in 2 seconds.",
                           "Will attempt reconnect in 4 seconds."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // Killed while running: noticed within a cycle, then reconnected once it is back.
  sim.signal(SIGKILL);
  const size_t down_before = down.size();
  ASSERT_TRUE(poll_until(30s, [&] { return connected(false).size() > down_before; }));
  EXPECT_EQ(connected(false)[down_before]["heartbeat"]["interval"], 4);
  const size_t up_before = connected(true).size();
  start_sim({}, port);
  ASSERT_TRUE(poll_until(20s, [&] { return connected(true).size() > up_before; }));
  stop_console(agent);
}

// Twenty position reports of ten radios, from three seconds after the login on: they come in
// while Movra is down.
std::vector<Json> outage_reports() {
  const auto t = Clock::now();
  std::vector<Json> scenario = {{{"wait", "login"}}};
  for (int i = 0; i < 20; ++i) {
    const int device = 1 + i % 10;
    scenario.push_back(event_step(
        3.0 + 0.1 * i, "DeviceLocationChanged",
        {{"GPSData", Json::array({fix_json(device, 60.1 + 0.001 * i, 24.9 + 0.001 * i, t + std::chrono::seconds(i))})}}));
  }
  return scenario;
}

// A Movra outage, as the sink's fault control makes it, and the agent's word for it.
struct OutageCase {
  const char* name;
  Json faults;  // the outage; its end sets them back
  Json cleared;
};

void PrintTo(const OutageCase& c, std::ostream* os) { *os << c.name; }

class MovraOutage : public E2eTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(MovraOutage, RequeuesAndDeliversEveryEvent) {
  make_program_dir();
  start_sink();
  start_sim(outage_reports());
  write_settings();
  ChildProcess& agent = start_agent({"console"});
  ASSERT_TRUE(poll_until(20s, [&] { return !bodies("heartbeat").empty() || !agent.running(); })) << agent.err();
  set_faults(GetParam().faults);
  // The events come in during the outage and wait on the queue.
  ASSERT_TRUE(poll_until(20s, [&] {
    return read_text(prog_ / "agent.log").find("MovraRetryLaterException sending device-event") != std::string::npos;
  }));
  EXPECT_NE(read_text(prog_ / "agent.log").find("Timeout when posting to MOVRA. https://127.0.0.1:"), std::string::npos);
  common::clock().sleep_for(5s);
  set_faults(GetParam().cleared);

  std::set<long long> delivered;
  poll_until(45s, [&] {
    delivered = delivered_position_times();
    return delivered.size() == 20;
  });
  EXPECT_EQ(delivered.size(), 20u) << "every event is delivered after the outage";
  EXPECT_NE(read_text(prog_ / "agent.log").find("Pausing sender for"), std::string::npos);
  stop_console(agent);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MovraOutage,
    ::testing::Values(OutageCase{"refused", {{"refuse", true}}, {{"refuse", false}}},
                      // The request is read, then the connection ends without a (whole) answer.
                      OutageCase{"closed_after_request", {{"drop", "close"}}, {{"drop", "none"}}},
                      OutageCase{"reset_after_request", {{"drop", "reset"}}, {{"drop", "none"}}},
                      OutageCase{"answer_cut_short", {{"drop", "truncate"}}, {{"drop", "none"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A maintenance window: Movra answers 503, then 429 with a Retry-After, while the events come
// in. Every event waits and is delivered once Movra takes requests again.
TEST_F(E2eTest, AMaintenanceWindowDelaysEveryEventAndLosesNone) {
  make_program_dir();
  start_sink();
  start_sim(outage_reports());
  write_settings();
  ChildProcess& agent = start_agent({"console"});
  ASSERT_TRUE(poll_until(20s, [&] { return !bodies("heartbeat").empty() || !agent.running(); })) << agent.err();
  set_faults({{"status", 503}, {"retry_after", ""}});
  ASSERT_TRUE(poll_until(20s, [&] {
    return read_text(prog_ / "agent.log").find("MovraRetryLaterException sending device-event") != std::string::npos;
  }));
  common::clock().sleep_for(6s);
  set_faults({{"status", 429}, {"retry_after", "2"}});
  common::clock().sleep_for(6s);
  set_faults({{"status", 0}, {"retry_after", ""}});

  std::set<long long> delivered;
  poll_until(45s, [&] {
    delivered = delivered_position_times();
    return delivered.size() == 20;
  });
  EXPECT_EQ(delivered.size(), 20u) << "every event is delivered after the maintenance window";
  const std::string log = read_text(prog_ / "agent.log");
  EXPECT_NE(log.find("Timeout when posting to MOVRA. https://127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find(" answered 503"), std::string::npos);
  EXPECT_NE(log.find(" answered 429"), std::string::npos);
  EXPECT_EQ(log.find("MOVRA API Response is 503"), std::string::npos) << "a 503 is never final";
  stop_console(agent);
}

struct Scrape {
  int metrics_status = 0;
  std::string metrics;
  int health_status = 0;
  Json health;
};

Scrape scrape(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5, 0);
  Scrape s;
  if (auto res = client.Get("/metrics")) {
    s.metrics_status = res->status;
    s.metrics = res->body;
  }
  if (auto res = client.Get("/health")) {
    s.health_status = res->status;
    s.health = Json::parse(res->body, nullptr, false);
  }
  for (const std::string& text : {s.metrics, s.health.dump()}) {
    EXPECT_EQ(text.find(TOKEN), std::string::npos) << "the token in a status answer";
    EXPECT_EQ(text.find(PASSWORD), std::string::npos) << "the password in a status answer";
    EXPECT_EQ(text.find("127.0.0.1:"), std::string::npos) << "an address from the settings in a status answer";
  }
  return s;
}

// The value of one sample of the exposition text; -1 when it is missing.
double metric(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(series + " ", 0) == 0) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

const std::string OBSERVATIONS_OK =
    R"(movra_radio_agent_posts_total{kind="observation",result="ok",sender="movra_sender"})";
const std::string OBSERVATIONS_RETRY =
    R"(movra_radio_agent_posts_total{kind="observation",result="retry",sender="movra_sender"})";

// A local process that holds a hundred connections to the status endpoint open and silent does
// not keep /health from answering within a second; the endpoint closes them after a few seconds.
TEST_F(E2eTest, HundredIdleConnectionsDoNotStarveTheStatusEndpoint) {
  make_program_dir();
  start_sink();
  start_sim({});
  write_settings();
  std::ofstream(prog_ / "settings.ini", std::ios::app) << "\n[agent]\nstatus_listen = 127.0.0.1:0\n";
  ChildProcess& agent = start_agent({"console"});
  const auto port = status_port(agent);
  ASSERT_TRUE(port.has_value()) << agent.out() << agent.err();

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(*port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    idle.push_back(fd);
  }
  httplib::Client client("127.0.0.1", *port);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(1, 0);
  const auto res = client.Get("/health");
  ASSERT_TRUE(res) << "no answer within a second: " << httplib::to_string(res.error());
  EXPECT_TRUE(res->status == 200 || res->status == 503) << res->status;
  // The idle ones are closed by the endpoint (a read then ends instead of waiting).
  for (const int fd : idle) {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte = 0;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "still open";
    ::close(fd);
  }
  stop_console(agent);
}

TEST_F(E2eTest, StatusEndpointFollowsDeliveryThroughAMovraOutage) {
  make_program_dir();
  start_sink();
  const auto t = Clock::now();
  // A fix a second for a minute and a half: events keep coming before, during and after the outage.
  std::vector<Json> scenario = {{{"wait", "login"}}};
  for (int i = 0; i < 90; ++i) {
    const int device = 1 + i % 10;
    scenario.push_back(event_step(
        2.0 + i, "DeviceLocationChanged",
        {{"GPSData", Json::array({fix_json(device, 60.1 + 0.001 * i, 24.9 + 0.001 * i, t + std::chrono::seconds(i))})}}));
  }
  start_sim(scenario);
  write_settings();
  std::ofstream(prog_ / "settings.ini", std::ios::app) << "\n[agent]\nstatus_listen = 127.0.0.1:0\n";
  ChildProcess& agent = start_agent({"console"});
  const auto port = status_port(agent);
  ASSERT_TRUE(port.has_value()) << agent.out() << agent.err();

  // Events flow: the counters move as observations are posted, and the agent is healthy.
  ASSERT_TRUE(poll_until(20s, [&] { return metric(scrape(*port).metrics, OBSERVATIONS_OK) >= 3; })) << scrape(*port).metrics;
  Scrape flowing = scrape(*port);
  EXPECT_EQ(flowing.metrics_status, 200);
  EXPECT_GE(metric(flowing.metrics, R"(movra_radio_agent_dispatch_events_total{event="DeviceLocationChanged"})"), 3);
  EXPECT_EQ(metric(flowing.metrics, "movra_radio_agent_dispatch_connected"), 1);
  EXPECT_EQ(metric(flowing.metrics, std::string(R"(movra_radio_agent_info{version=")") + MRA_VERSION_TEXT + R"("})"), 1);
  EXPECT_GE(metric(flowing.metrics, R"(movra_radio_agent_radios{sender="movra_sender"})"), 1);
  EXPECT_GT(metric(flowing.metrics, R"(movra_radio_agent_last_delivery_timestamp_seconds{sender="movra_sender"})"), 0);
  ASSERT_EQ(flowing.health_status, 200) << flowing.health.dump();
  EXPECT_EQ(flowing.health["status"], "ok");
  EXPECT_EQ(flowing.health["dispatch_connected"], true);
  EXPECT_TRUE(flowing.health["senders"]["movra_sender"]["last_delivery"].is_string());
  EXPECT_TRUE(flowing.health["problems"].empty());

  // Movra refuses connections: within 75 s the health fails and says why; retries grow.
  set_faults({{"refuse", true}});
  const auto refused_at = std::chrono::steady_clock::now();
  Scrape failing;
  ASSERT_TRUE(poll_until(80s, [&] {
    failing = scrape(*port);
    return failing.health_status == 503;
  })) << failing.health.dump();
  EXPECT_LE(std::chrono::steady_clock::now() - refused_at, 75s);
  EXPECT_EQ(failing.health["status"], "failing");
  ASSERT_FALSE(failing.health["problems"].empty());
  EXPECT_NE(failing.health["problems"][0].get<std::string>().find("movra_sender: nothing delivered for "),
            std::string::npos)
      << failing.health.dump();
  const double retries = metric(failing.metrics, OBSERVATIONS_RETRY);
  EXPECT_GE(retries, 1);
  const double delivered = metric(failing.metrics, OBSERVATIONS_OK);

  // Movra is back: the queued observations go out and the health is ok again.
  set_faults({{"refuse", false}});
  Scrape recovered;
  ASSERT_TRUE(poll_until(30s, [&] {
    recovered = scrape(*port);
    return recovered.health_status == 200;
  })) << recovered.health.dump();
  EXPECT_EQ(recovered.health["status"], "ok");
  // A heartbeat delivered first already makes the health ok; the queued observations follow.
  EXPECT_TRUE(poll_until(30s, [&] {
    recovered = scrape(*port);
    return metric(recovered.metrics, OBSERVATIONS_OK) > delivered;
  })) << recovered.metrics;
  EXPECT_GE(metric(recovered.metrics, OBSERVATIONS_RETRY), retries);
  stop_console(agent);
}

// A dispatch server that answers every Ping with "ok": false: the link is alive all the same,
// so the agent keeps pinging, stays connected and goes on delivering.
TEST_F(E2eTest, PingsAnsweredWithAFailureKeepTheLinkUp) {
  make_program_dir();
  start_sink();
  const auto t = Clock::now();
  ChildProcess& sim = start_sim({
      {{"wait", "login"}},
      {{"at", 0}, {"action", "fail_pings"}},
      // After the second failed Ping (about 20 s of silence): still delivered.
      event_step(25.0, "DeviceLocationChanged", {{"GPSData", Json::array({fix_json(3, 60.13, 24.93, t)})}}),
  });
  write_settings();
  ChildProcess& agent = start_agent({"console"});
  const auto failed_pings = [&] {
    std::size_t n = 0;
    for (std::size_t at = sim.err().find("answered with a failure"); at != std::string::npos;
         at = sim.err().find("answered with a failure", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(poll_until(40s, [&] { return failed_pings() >= 2 || !agent.running(); })) << agent.err();
  ASSERT_TRUE(poll_until(20s, [&] {
    return !of_subject(with_action(bodies("observation"), "device_location_changed"), "Unit 3").empty();
  }));
  for (const auto& h : bodies("heartbeat")) EXPECT_EQ(h["datasource"]["connected"], true);
  EXPECT_EQ(read_text(prog_ / "agent.log").find("Connection to 127.0.0.1:" + std::to_string(sim_port_) + " ended"),
            std::string::npos)
      << "the link was never dropped";
  stop_console(agent);
}

// Events that cannot be decoded are skipped with a warning; the link stays up and the next
// event is delivered at once.
TEST_F(E2eTest, UndecodableEventsAreSkippedAndTheLinkStaysUp) {
  make_program_dir();
  start_sink();
  const auto t = Clock::now();
  Json bad_date = fix_json(1, 60.11, 24.91, t);
  bad_date["InfoDate"] = {{"$date", "not a date"}, {"kind", "Local"}};
  start_sim({
      {{"wait", "login"}},
      event_step(1.0, "DeviceLocationChanged", {{"GPSData", Json::array({bad_date})}}),
      {{"at", 1.1}, {"raw", R"({"event": "DevicesChanged", "args": null})"}},
      {{"at", 1.2}, {"raw", R"({"event": "DeviceStateChanged", "args": {"DeviceId": 2, "State": {"$enum": "NoSuchEnum", "value": 1}}})"}},
      event_step(1.5, "DeviceLocationChanged", {{"GPSData", Json::array({fix_json(4, 60.14, 24.94, t)})}}),
  });
  write_settings();
  ChildProcess& agent = start_agent({"console"});
  ASSERT_TRUE(poll_until(30s, [&] {
    return !of_subject(with_action(bodies("observation"), "device_location_changed"), "Unit 4").empty() ||
           !agent.running();
  })) << agent.err();
  const std::string log = read_text(prog_ / "agent.log");
  for (const char* skipped : {"Skipping the event DeviceLocationChanged: Bad date text",
                              "Skipping the event DevicesChanged: event arguments must be an object",
                              "Skipping the event DeviceStateChanged: Unknown enumeration NoSuchEnum"}) {
    EXPECT_NE(log.find(skipped), std::string::npos) << skipped;
  }
  EXPECT_EQ(log.find("protocol error"), std::string::npos);
  EXPECT_EQ(read_text(prog_ / "agent.log").find("Connection to 127.0.0.1:" + std::to_string(sim_port_) + " ended"),
            std::string::npos)
      << "the link was never dropped";
  stop_console(agent);
}

struct FailureCase {
  const char* name;
  const char* missing_module;
  const char* trbonet_extra;
  const char* port;
  std::vector<std::string> args;
  const char* expected;  // on standard error, or standard output for `check`
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartupFailure : public E2eTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailure, IsAClearErrorAndANonZeroExit) {
  const FailureCase& c = GetParam();
  make_program_dir(c.missing_module);
  sink_port_ = free_port();
  sim_port_ = free_port();
  write_settings("", c.trbonet_extra);
  if (c.port[0] != '\0') {
    const std::string text = read_text(prog_ / "settings.ini");
    const std::string from = "port = " + std::to_string(sim_port_);
    std::string changed = text;
    changed.replace(changed.find(from), from.size(), std::string("port = ") + c.port);
    std::ofstream(prog_ / "settings.ini") << changed;
  }
  ChildProcess& agent = start_agent(c.args);
  const auto status = agent.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the agent did not end";
  EXPECT_NE(*status, 0);
  const std::string shown = c.args[0] == "check" ? agent.out() : agent.err();
  EXPECT_NE(shown.find(c.expected), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(
        FailureCase{"missing_ns_shared", "NS.Shared", "", "", {"console"}, "Failed to add these assembliess: ['NS.Shared']"},
        FailureCase{"repeated_key", "", "host = 127.0.0.2\n", "", {"console"},
                    "line 11: key 'host' appears a second time in section [trbonet]"},
        FailureCase{"port_not_a_number", "", "", "40x0", {"console"},
                    "settings.ini, line 8: [trbonet] port '40x0' is not a port number (1 to 65535)"},
        FailureCase{"port_out_of_range", "", "", "70000", {"console"},
                    "settings.ini, line 8: [trbonet] port '70000' is not a port number (1 to 65535)"},
        FailureCase{"check_repeated_key", "", "host = 127.0.0.2\n", "", {"check"},
                    "problem: settings.ini, line 11: key 'host' appears a second time in section [trbonet]"},
        FailureCase{"check_missing_module", "NS.Enterprise.ClientAPI", "", "", {"check"},
                    "problem: trbonet/lib: Failed to add these assembliess: ['NS.Enterprise.ClientAPI']"},
        FailureCase{"unknown_verb", "", "", "", {"launch"}, "unknown command 'launch'"}),
    [](const auto& info) { return std::string(info.param.name); });

// A settings name that points at something other than a settings file ends the start at once,
// saying what it points at: /dev/zero used to fill the memory and a pipe to block, both beyond
// the reach of a stop.
TEST_F(E2eTest, ASettingsNameThatIsNoSettingsFileEndsTheStartAtOnceSayingWhy) {
  if (windows_agent()) GTEST_SKIP() << "devices and pipes of a POSIX system";
  make_program_dir();
  const std::string pipe = (dir_ / "settings.fifo").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string folder = (dir_ / "settings.ini").string();
  std::filesystem::create_directory(folder);
  const std::string tried = (std::filesystem::canonical(prog_) / "missing.ini").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/dev/zero", "/dev/zero: is a character device, not a settings file"},
      {pipe, pipe + ": is a named pipe, not a settings file"},
      {folder, folder + ": is a directory, not a settings file"},
      {"", "VQR_SETTINGS is set but empty"},
      {"missing.ini", "missing.ini: cannot be read: No such file or directory (tried " + tried +
                          ": a relative name is taken from the program directory)"},
  };
  for (const auto& [name, expected] : cases) {
    for (const std::string verb : {"console", "check"}) {
      ChildProcess& agent = start_agent({verb}, {{"VQR_SETTINGS", name}});
      const auto status = agent.wait_exit(15s);
      ASSERT_TRUE(status.has_value()) << verb << " with " << name << " did not end";
      EXPECT_EQ(*status, 1) << verb << " with " << name;
      const std::string shown = verb == "check" ? agent.out() : agent.err();
      EXPECT_NE(shown.find(expected), std::string::npos) << verb << " with " << name << ":\n" << shown;
    }
  }
}

// A value read only when the first radio appears used to let the agent start and then drop
// every new radio's events; it now ends the start, with the line `check` prints.
TEST_F(E2eTest, AThresholdThatIsNotANumberEndsTheStartWithTheLineCheckPrints) {
  make_program_dir();
  sink_port_ = free_port();
  sim_port_ = free_port();
  write_settings("time_threshold = abc\n");
  const std::string expected = "settings.ini, line 5: [movra_service] time_threshold 'abc' is not a whole number";

  ChildProcess& check = [&]() -> ChildProcess& {
    OpenUmask open_umask;
    return start_agent({"check"});
  }();
  const auto check_status = check.wait_exit(15s);
  ASSERT_TRUE(check_status.has_value()) << "check did not end";
  EXPECT_EQ(*check_status, 1);
  EXPECT_NE(check.out().find("problem: " + expected + "\n"), std::string::npos) << check.out();
  // The log check opened is the agent's: made with the agent's modes, whatever the caller's umask.
  ASSERT_TRUE(std::filesystem::exists(prog_ / "agent.log"));
  expect_private(prog_ / "agent.log");

  ChildProcess& agent = start_agent({"console"});
  const auto status = agent.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << "the agent did not end";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(agent.err().find("cannot run: " + expected), std::string::npos) << agent.err();
  // Ended before the application existed: nothing connected, no store made.
  EXPECT_EQ(agent.out().find("Connecting to TRBOnet"), std::string::npos) << agent.out();
  EXPECT_FALSE(std::filesystem::exists(prog_ / "radio-statusdb"));
}

// One agent per program directory: beside a running console, a second console and (on Linux,
// where it needs no service manager) a service start end at once with status 1, without
// logging in, and the first carries on. Killed, the first leaves its lock file behind, which
// keeps nobody out.
TEST_F(E2eTest, ASecondAgentInTheSameProgramDirectoryIsRefusedWhileTheFirstRuns) {
  make_program_dir();
  start_sink();
  start_sim({{{"wait", "login"}}});
  write_settings();
  ChildProcess& first = start_agent({"console"});
  ASSERT_TRUE(poll_until(40s, [&] { return !bodies("heartbeat").empty() || !first.running(); })) << first.err();
  ASSERT_TRUE(first.running()) << first.err();

  std::vector<std::vector<std::string>> second_starts = {{"console"}};
  // Under wine the service mode needs the Service Control Manager (WindowsServiceE2eTest).
  if (!windows_agent()) second_starts.push_back({});
  for (const auto& args : second_starts) {
    SCOPED_TRACE(args.empty() ? "service mode" : args[0]);
    ChildProcess& second = start_agent(args);
    const auto status = second.wait_exit(20s);
    ASSERT_TRUE(status.has_value()) << "a second agent kept running beside the first";
    EXPECT_EQ(*status, 1) << second.err();
    EXPECT_EQ(second.out().find("Connecting to TRBOnet"), std::string::npos) << second.out();
  }
  const std::string refused = agents_[1]->err();
  if (windows_agent()) {
    // The directory as Windows names it, and the process ID as Windows counts it.
    EXPECT_NE(refused.find("movra-radio-agent: cannot run: another agent already runs from "), std::string::npos)
        << refused;
    EXPECT_NE(refused.find(", console); stop it first"), std::string::npos) << refused;
  } else {
    EXPECT_NE(refused.find("movra-radio-agent: cannot run: another agent already runs from " + prog_.string() +
                           " (process " + std::to_string(first.pid()) + ", console); stop it first\n"),
              std::string::npos)
        << refused;
  }

  // The first is untouched: its next heartbeat comes, a monitor cycle after the first one.
  const size_t heartbeats = bodies("heartbeat").size();
  ASSERT_TRUE(poll_until(30s, [&] { return bodies("heartbeat").size() > heartbeats || !first.running(); }))
      << first.err();
  ASSERT_TRUE(first.running()) << first.err();

  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait_exit(10s).has_value());
  EXPECT_TRUE(std::filesystem::exists(prog_ / "movra-radio-agent.lock"));
  const size_t before_restart = bodies("heartbeat").size();
  ChildProcess& next = start_agent({"console"});
  ASSERT_TRUE(poll_until(40s, [&] { return bodies("heartbeat").size() > before_restart || !next.running(); }))
      << next.err();
  ASSERT_TRUE(next.running()) << next.err();
  stop_console(next);
}

}  // namespace
}  // namespace mra::e2e
