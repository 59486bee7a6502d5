/*
 * Tests the dispatch simulator in three parts: the events a Fleet generates, the answers and the
 * log of a DispatchServer, and the parsing of scenario text. Fleet is called directly with made-up
 * times, so those tests wait for nothing. The server tests start a real server, connect RawClient
 * to the port it reports, and compare whole JSON lines. A client takes the nonce from the greeting
 * when it is made, and log_in() needs that nonce; the reply to the login is left for the test to
 * read.
 */
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <sstream>

#include "dispatch_server.h"
#include "fleet.h"
#include "scenario.h"
#include "temp_dir.h"

namespace mra::sim {
namespace {

using namespace std::chrono;

// The fixed start of simulated time. Tests add seconds or milliseconds to it, so the expected
// texts do not depend on the clock.
UtcTime t0() { return common::make_utc(2024, 3, 5, 7, 0, 0); }

TEST(DispatchSimFleet, SameSeedSameEvents) {
  // Size, seed and times are the same for both, so any difference comes from state the seed does
  // not govern. The events are compared pair by pair, and a failure names the first step where the
  // two part.
  Fleet a(10, 42, {}), b(10, 42, {});
  for (int i = 0; i < 200; ++i) {
    const auto now = t0() + seconds(i);
    ASSERT_EQ(a.next_event(now), b.next_event(now)) << i;
  }
}

TEST(DispatchSimFleet, VoiceCallsEndAndStatusesClear) {
  Fleet fleet(5, 7, {});
  std::map<std::string, int> starts_by_record, ends_by_record;  // keyed by the message text
  int alarm_sets = 0, alarm_clears = 0;
  std::map<std::string, int> seen;
  // One event for each simulated second, enough for calls and alarms to end within the run.
  for (int i = 0; i < 5000; ++i) {
    const Json e = fleet.next_event(t0() + seconds(i));
    const std::string name = e["event"];
    ++seen[name];
    ASSERT_EQ(e["args"]["$type"], name + "EventArgs");
    if (name == "NotifyMessagesChanged") {
      const auto& msg = e["args"]["ChangedObject"];
      // A message with an empty AudioRecordID counts as the start of a call; one that names a
      // record counts as its end.
      EXPECT_EQ(msg["NotifyClass"], 32);
      (msg["AudioRecordID"] == "" ? starts_by_record : ends_by_record)[msg["Text"]]++;
    }
    if (name == "NotifyChangeStatusMessagesChanged" && e["args"]["ChangedObject"]["StatusName"] == "Alarm") {
      (e["args"]["ChangedObject"]["Action"] == 1 ? alarm_sets : alarm_clears)++;
    }
  }
  for (const char* n : {"DeviceLocationChanged", "DeviceStateChanged", "DevicesChanged", "NotifyMessagesChanged",
                        "NotifyChangeStatusMessagesChanged"}) {
    EXPECT_GT(seen[n], 0) << n;
  }
  EXPECT_GT(alarm_sets, 0);
  EXPECT_GE(alarm_sets, alarm_clears);
  // Up to two alarms may still be set when the run stops: 12 sets pass with 10, 11 or 12 clears,
  // but not with 9.
  EXPECT_GE(alarm_clears, alarm_sets - 2);  // all but the last ones are cleared within the run
  EXPECT_GT(ends_by_record["Voice call ended"], 0);
}

TEST(DispatchSimFleet, HistoryHoldsTheGeneratedFixesInRange) {
  Fleet fleet(3, 1, {});
  // The index runs past the three radios and wraps round: i = 10 falls on index 1, the radio with
  // DeviceID 2, and so do 13, 16 and 19.
  for (int i = 0; i < 30; ++i) fleet.location_event(static_cast<std::size_t>(i), t0() + seconds(i));
  const Json list = fleet.history_list({2}, t0() + seconds(10), t0() + seconds(20));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["$type"], "HistoryEntry");
  for (const auto& fix : list[0]["Value"]) EXPECT_EQ(fix["DeviceID"], 2);
  EXPECT_EQ(list[0]["Value"].size(), 4u);  // radio 2 moves at seconds 10, 13, 16 and 19
  // An unknown device gives an empty list, not an entry without fixes.
  EXPECT_TRUE(fleet.history_list({99}, t0(), t0() + hours(1)).empty());
}

TEST(DispatchSimFleet, DatesReadBackInBothForms) {
  // The fraction is written with seven digits, so 120 ms becomes .1200000.
  const Json utc = Fleet::date_json(t0() + milliseconds(120), "Utc");
  EXPECT_EQ(utc, (Json{{"$date", "2024-03-05T07:00:00.1200000"}, {"kind", "Utc"}}));
  EXPECT_EQ(Fleet::parse_date(utc), t0() + milliseconds(120));
  // The wrapped form is read through its UtcDateTime member and gives the same instant as the
  // plain one.
  EXPECT_EQ(Fleet::parse_date(Json{{"$type", "DateTimeEx"}, {"UtcDateTime", utc}}), t0() + milliseconds(120));
  // A date without a time of day is refused, not read as midnight.
  EXPECT_FALSE(Fleet::parse_date(Json{{"$date", "2024-03-05"}, {"kind", "Utc"}}));
}

// A client of the simulator on a raw socket: the greeting, then lines out and lines in.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // The greeting is taken here so that the first read() of a test gives the server's answer, and
    // so that log_in() has its nonce.
    nonce_ = read().value("hello", Json::object()).value("nonce", "");
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  const std::string& nonce() const { return nonce_; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  }
  // The next line as JSON; null when the link closed or nothing came within 20 s.
  Json read() {
    // The buffer is searched before the socket is waited on, because one chunk may hold several
    // lines. After "a\nb\n" arrives, the first read() gives a, and the next gives b without a
    // poll; polling first could wait 20 s for a line already here.
    for (;;) {
      const auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        const std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        // Parsing without exceptions turns a malformed line into a discarded value, which then
        // fails the test's comparison.
        return Json::parse(line, nullptr, false);
      }
      pollfd p{fd_, POLLIN, 0};
      // The limit holds for each wait, so a line that comes in pieces starts it anew with each
      // piece.
      if (poll(&p, 1, 20000) != 1) return nullptr;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Proves the password without sending it: the HMAC-SHA256 of the nonce, keyed with the password,
  // goes out as lowercase hex. The login takes id 1, so calls that follow it in these tests count
  // from 2.
  void log_in(const std::string& password) {
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), password.data(), static_cast<int>(password.size()),
         reinterpret_cast<const unsigned char*>(nonce_.data()), nonce_.size(), mac, &len);
    // Two digits for each of 32 bytes and a closing zero. Each snprintf writes its own zero, which
    // the next one overwrites; the last starts at 62 and puts its zero at 64.
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    send(Json{{"id", 1},
              {"call", "Connect"},
              {"args", Json::array({Json{{"$type", "NetworkConnectionParam"}},
                                    Json{{"$type", "UserInfo"}, {"UserName", "agent"}, {"Proof", hex}},
                                    Json{{"$enum", "ClientInitFlags"}, {"value", 0}}})}}
             .dump());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string nonce_;
  // Bytes received but not yet given out: whole lines, the start of one, or both. What read()
  // leaves here is the next call's input.
  std::string buffer_;
};

// The complete reply expected for a refused call. It is compared as a whole, so an extra field
// fails the test as well.
Json error_reply(int id, const char* error) { return Json{{"reply", id}, {"ok", false}, {"error", error}}; }

// Whatever a client sends, the simulator answers and goes on serving: no crash, no hang.
TEST(DispatchSimServer, OddCallsGetAnswersAndTheServerGoesOn) {
  ServerOptions options;
  options.password = "pw";
  options.radios = 3;
  // With no events generated, the next line a client reads is the answer to its own call.
  options.rate = 0;
  DispatchServer server(options);
  server.start();
  struct Case {
    const char* what;
    // Whether the client logs in before the call; those calls carry id 2, since the login used 1.
    bool logged_in;
    std::string call;
    Json reply;
  };
  // The shape Fleet::date_json gives, but with a number where the kind should be text.
  const Json date = {{"$date", "2024-03-05T07:00:00.0000000"}, {"kind", 1}};
  const Case cases[] = {
      {"Connect without a user name or proof", false,
       R"({"id": 1, "call": "Connect", "args": [{"$type": "NetworkConnectionParam"}, {"$type": "UserInfo"}, {"$enum": "ClientInitFlags", "value": 0}]})",
       error_reply(1, "Invalid user name or password")},
      {"Connect with a user info that is no object", false, R"({"id": 1, "call": "Connect", "args": [1, 2, 3]})",
       error_reply(1, "Invalid user name or password")},
      {"unknown call before the login", false, R"({"id": 1, "call": "Teleport", "args": []})",
       error_reply(1, "Unknown call")},
      {"known call before the login", false, R"({"id": 1, "call": "Ping", "args": []})", error_reply(1, "Not connected")},
      {"date kind that is no text", true,
       Json{{"id", 2}, {"call", "GetHistory"}, {"args", Json::array({Json::array({1}), date, date, false, false, Json::object(), false})}}.dump(),
       error_reply(2, "Bad arguments")},
      {"moment kind that is no text", true,
       Json{{"id", 2}, {"call", "GetHistoryAtMoment"}, {"args", Json::array({date})}}.dump(), error_reply(2, "Bad arguments")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, so an answer left over from one cannot be taken for that of
    // the next.
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    if (c.logged_in) {
      client.log_in("pw");
      ASSERT_EQ(client.read(), (Json{{"reply", 1}, {"ok", true}}));
    }
    client.send(c.call);
    // If the server closed the link instead of answering, read() gives null and the comparison
    // fails.
    EXPECT_EQ(client.read(), c.reply);
  }
  // Still serving.
  RawClient last(server.port());
  last.log_in("pw");
  EXPECT_EQ(last.read(), (Json{{"reply", 1}, {"ok", true}}));
  server.stop();
}

// The counters by call name do not grow with the names a client makes up.
TEST(DispatchSimServer, CallNamesAClientMakesUpShareOneCounter) {
  ServerOptions options;
  options.password = "pw";
  options.radios = 1;
  options.rate = 0;
  DispatchServer server(options);
  server.start();
  RawClient client(server.port());
  client.log_in("pw");
  ASSERT_EQ(client.read(), (Json{{"reply", 1}, {"ok", true}}));
  for (int i = 0; i < 500; ++i) {
    client.send(Json{{"id", 2 + i}, {"call", "Made-up-" + std::to_string(i)}, {"args", Json::array()}}.dump());
  }
  // All 500 calls are sent before any answer is read, so this also checks that answers keep the
  // order of the calls: ids 2 to 501.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(client.read(), error_reply(2 + i, "Unknown call")) << i;
  EXPECT_EQ(server.calls(UNKNOWN_CALL), 500u);
  EXPECT_EQ(server.calls("Connect"), 1u);
  EXPECT_LE(server.call_names(), 4u);  // Connect and the unknown ones, counted and last seen
  server.stop();
}

// Reads one JSON value from each line. Unlike RawClient::read(), it lets the parser throw, so a
// broken or blank line in a log ends the test. The newline after the last line adds no empty
// entry.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// The sent log holds exactly the events a logged-in client was sent, each position with the
// radio and the fix time an observation of it carries, and the device lists it was given;
// nothing for a client before its login, nor for raw lines.
TEST(DispatchSimServer, SentLogNotesEachEventWrittenToALoggedInClient) {
  mra::testing::TempDir dir("dispatch-sim-sent-");
  ServerOptions options;
  options.password = "pw";
  options.radios = 4;
  options.rate = 0;
  options.sent_log = (dir.path / "sent.jsonl").string();
  DispatchServer server(options);
  server.start();
  // Connects but does not log in. An entry written for it would upset the counts checked below.
  RawClient waiting(server.port());
  RawClient client(server.port());
  client.log_in("pw");
  ASSERT_EQ(client.read(), (Json{{"reply", 1}, {"ok", true}}));

  Fleet fleet(options.radios, 9, {});
  std::vector<Json> sent;
  for (int i = 0; i < 6; ++i) {
    // The odd 7 ms and the half seconds show that the log keeps milliseconds: i = 3 gives 4507 ms,
    // which is 07:00:04.507.
    sent.push_back(fleet.location_event(static_cast<std::size_t>(i), t0() + milliseconds(1500 * i + 7)));
    server.broadcast(sent.back());
  }
  // Reading all six events first makes the reply to the device list the next line.
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(client.read(), sent[i]) << i;
  client.send(R"({"id": 2, "call": "LoadRegisteredDevicesFromServer", "args": []})");
  ASSERT_EQ(client.read().value("result", Json::array()).size(), 4u);
  // The raw line reaches the client but must leave no entry in the log.
  server.broadcast_line(R"({"event": "Raw", "args": {}})");
  server.broadcast(Json{{"event", "DeviceStateChanged"}, {"args", Json{{"DeviceId", 1}}}});
  ASSERT_EQ(client.read().value("event", ""), "Raw");
  ASSERT_EQ(client.read().value("event", ""), "DeviceStateChanged");
  // The server is stopped before the file is read, because an entry may be written after the
  // client has its event.
  server.stop();

  // An event's line is written once the write to the client ends, and the client may have read
  // it and asked for the list meanwhile: events keep their order, the answer may come between.
  std::vector<Json> logged;
  std::vector<Json> answers;
  for (auto& line : json_lines(mra::testing::file_bytes(options.sent_log))) {
    (line.contains("answered") ? answers : logged).push_back(std::move(line));
  }
  // Six positions and the state change make seven; a logged raw line would make eight.
  ASSERT_EQ(logged.size(), sent.size() + 1);
  ASSERT_EQ(answers.size(), 1u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& fix = sent[i]["args"]["GPSData"][0];
    EXPECT_EQ(logged[i]["event"], "DeviceLocationChanged");
    ASSERT_EQ(logged[i]["fixes"].size(), 1u);
    EXPECT_EQ(logged[i]["fixes"][0]["device_id"], fix["DeviceID"]);
    // The event names only the device, so the radio expected in the log is looked up in the fleet
    // that made the event.
    EXPECT_EQ(logged[i]["fixes"][0]["radio_id"], fleet.find(fix["DeviceID"].get<std::int64_t>())->radio_id);
    EXPECT_EQ(logged[i]["fixes"][0]["time"],
              common::time_text(t0() + milliseconds(1500 * static_cast<int>(i) + 7)));
    EXPECT_FALSE(logged[i]["at"].get<std::string>().empty());
    EXPECT_EQ(logged[i]["client"], logged[0]["client"]);
  }
  EXPECT_EQ(answers[0]["answered"], "LoadRegisteredDevicesFromServer");
  EXPECT_EQ(answers[0]["client"], logged[0]["client"]);
  EXPECT_EQ(logged.back()["event"], "DeviceStateChanged");
  EXPECT_FALSE(logged.back().contains("fixes"));
}

TEST(DispatchSimServer, PositionsOnlySendsNothingButFixes) {
  ServerOptions options;
  options.password = "pw";
  options.radios = 5;
  options.rate = 200;
  options.positions_only = true;
  DispatchServer server(options);
  server.start();
  RawClient client(server.port());
  client.log_in("pw");
  // Events may come before the login's reply: at 200 a second the first is soon due.
  bool replied = false;
  // Reads at least 100 messages and goes on until the login's reply is among them, wherever it
  // falls.
  for (int i = 0; i < 100 || !replied; ++i) {
    const Json message = client.read();
    if (message.contains("reply")) {
      // A second reply is a failure, since only one call was made.
      ASSERT_FALSE(replied) << i;
      ASSERT_EQ(message, (Json{{"reply", 1}, {"ok", true}}));
      replied = true;
      continue;
    }
    ASSERT_EQ(message.value("event", ""), "DeviceLocationChanged") << i;
  }
  server.stop();
}

TEST(DispatchSimServer, SentLogThatCannotBeOpenedIsNamed) {
  mra::testing::TempDir dir("dispatch-sim-sent-");
  ServerOptions options;
  options.password = "pw";
  // The parent folder does not exist, so the log cannot be opened, and start() must throw with the
  // path in its message.
  options.sent_log = (dir.path / "no-such-folder" / "sent.jsonl").string();
  DispatchServer server(options);
  try {
    server.start();
    ADD_FAILURE() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(options.sent_log), std::string::npos) << e.what();
  }
}

TEST(DispatchSimScenario, ParsesStepsAndNamesTheBadLine) {
  std::istringstream good(
      "# comment\n\n{\"wait\": \"login\"}\n{\"at\": 1.5, \"event\": \"CommandFinished\", \"args\": {}}\n"
      "{\"at\": 2, \"action\": \"rate\", \"rate\": 3}\n{\"at\": 3, \"raw\": \"x\"}\n");
  // Comments and blank lines give no step: six lines of text make four steps, and steps[1] is the
  // CommandFinished event.
  const auto steps = parse_scenario(good);
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[1].at, 1.5);
  const char* bad[] = {"{\"at\": -1, \"action\": \"drop\"}", "{\"action\": \"explode\"}", "{\"event\": \"X\"}",
                       "{\"wait\": \"forever\"}", "not json", "{\"at\": 1}", "{\"action\": \"rate\"}"};
  for (const char* line : bad) {
    // A valid first line puts the bad one second, so the error must give the line's own number,
    // counted from 1.
    std::istringstream in(std::string("{\"action\": \"drop\"}\n") + line + "\n");
    try {
      parse_scenario(in);
      ADD_FAILURE() << line;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace mra::sim
