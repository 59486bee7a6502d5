#include "agent/movra_radio_agent_app.h"
#include "agent/watchdog.h"

#include <gmock/gmock.h>
#include <future>
#include <gtest/gtest.h>

#include "app_fixture.h"
#include "common/settings_schema.h"

namespace mra::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::AppTest;
using testing::FakeClock;
using testing::device_record;

struct Beat {
  std::int64_t interval;
  bool connected;
  common::UtcTime changed_at;
  bool operator==(const Beat&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Beat& b) {
  return os << "(" << b.interval << ", " << b.connected << ", " << common::time_text(b.changed_at) << ")";
}

std::vector<Beat> beats(const std::vector<HeartbeatTask>& tasks) {
  std::vector<Beat> out;
  for (const auto& t : tasks) out.push_back({t.interval, t.datasource_connected, t.connected_status_changed_at.value()});
  return out;
}

long count_of(const std::vector<std::string>& lines, const std::string& text) {
  return std::count(lines.begin(), lines.end(), text);
}

class MonitorTest : public AppTest {
 protected:
  // Stops the application at the first wait at or after virtual time `at`, and runs
  // `actions` (at most once each) at the first wait at or after their times.
  void stop_at(common::UtcTime at) { at_times_.push_back({at, [this] { app_->stop(); }, false}); }
  void at(common::UtcTime when, std::function<void()> action) { at_times_.push_back({when, std::move(action), false}); }
  void install_hooks() {
    hooked_.before_wait = [this](common::UtcTime now) {
      for (auto& a : at_times_) {
        if (!a.done && now >= a.when) {
          a.done = true;
          a.action();
        }
      }
    };
  }
  std::vector<common::DeviceRecord> three_devices() {
    return {device_record(7, "Unit 7", 3, 1), device_record(8, "Unit 8", 1, 2), device_record(9, "Unit 9", 0, 4)};
  }
  // Runs `app` for one connection to a server with three devices, loaded at the connect, and
  // stops it at its first wait. Returns the virtual time it started at.
  common::UtcTime run_once_with_three_devices(agent::MovraRadioAgentApp& app) {
    client_.server_devices = three_devices();
    client_.on_connect = [this](int) {
      client_.load_devices();
      return true;
    };
    stop_at(fake_.now());
    install_hooks();
    const auto start = fake_.now();
    app.start();
    return start;
  }

  struct Timed {
    common::UtcTime when;
    std::function<void()> action;
    bool done;
  };
  std::vector<Timed> at_times_;
};

TEST(ValueMarkerTest, ChangedAtMovesOnlyWhenTheValueFlips) {
  FakeClock fake;
  common::ClockOverride guard(fake);
  const auto created = fake.now();
  value_marker<bool> marker;
  EXPECT_TRUE(marker.value());
  EXPECT_EQ(marker.changed_at(), created);

  fake.advance(5s);
  auto r = marker.send(true);
  EXPECT_TRUE(r.value);
  EXPECT_EQ(r.changed_at, created);

  fake.advance(5s);
  r = marker.send(false);
  EXPECT_FALSE(r.value);
  EXPECT_EQ(r.changed_at, created + 10s);

  fake.advance(5s);
  EXPECT_EQ(marker.send(false).changed_at, created + 10s);
  fake.advance(5s);
  EXPECT_EQ(marker.send(true).changed_at, created + 20s);
}

TEST_F(MonitorTest, ConstructionReadsTheSwitchesWithTheirDefaults) {
  struct Case {
    common::SectionMap config;
    bool heartbeat, manual_green, catchup;
    std::int64_t hours;
  };
  const Case cases[] = {
      {{}, true, true, false, 2},
      {{{"heartbeat_enabled", "off"}, {"manual_location_is_green", "0"}, {"catchup_enabled", "ON"}, {"history_hours", " 5 "}},
       false, false, true, 5},
      {{{"heartbeat_enabled", "yes"}, {"catchup_enabled", "1"}, {"history_hours", "-1"}}, false, true, true, -1},
  };
  for (const auto& c : cases) {
    auto& app = make_app(c.config);
    EXPECT_EQ(app.heartbeat_enabled, c.heartbeat);
    EXPECT_EQ(app.manual_location_is_green, c.manual_green);
    EXPECT_EQ(app.catchup_enabled, c.catchup);
    EXPECT_EQ(app.history_hours, c.hours);
    EXPECT_EQ(app.event_queue->capacity(), std::optional<std::size_t>(10000));
    EXPECT_EQ(app.history_event_queue->capacity(), std::nullopt);
    EXPECT_TRUE(senders().empty());
  }
  for (const char* bad : {"2.5", "two", ""}) {
    EXPECT_THROW(make_app({{"history_hours", bad}}), common::SettingsError) << bad;
  }
}

TEST_F(MonitorTest, ConstructionNeedsItsClientAndStoreAndTakesTheGivenSettings) {
  MovraRadioAgentApp::Collaborators c;
  c.radiodb = db_.get();
  EXPECT_THROW(MovraRadioAgentApp{c}, std::invalid_argument);
  c.tclient = &client_;
  c.radiodb = nullptr;
  EXPECT_THROW(MovraRadioAgentApp{c}, std::invalid_argument);
  c.radiodb = db_.get();
  c.settings.history_hours = 3;
  EXPECT_EQ(MovraRadioAgentApp{c}.history_hours, 3);
}

TEST_F(MonitorTest, ServerDownAtStartBacksOffAndReportsDisconnected) {
  auto& app = make_app();
  client_.on_connect = [](int) { return false; };
  stop_at(t0_ + 100s);
  install_hooks();
  app.start();

  EXPECT_THAT(client_.connect_times(),
              ElementsAre(t0_, t0_, t0_ + 2s, t0_ + 6s, t0_ + 14s, t0_ + 30s, t0_ + 60s, t0_ + 90s));
  const common::UtcTime flipped = t0_ + 2s;
  // The last false one follows the wait that the stop cut short; the server was never reached,
  // so no heartbeat ever says it was.
  EXPECT_THAT(beats(heartbeats(*app.event_queue)),
              ElementsAre(Beat{4, false, flipped}, Beat{8, false, flipped}, Beat{16, false, flipped},
                          Beat{30, false, flipped}, Beat{30, false, flipped}, Beat{30, false, flipped},
                          Beat{30, false, flipped}));
  const auto lines = log_.messages(log::Level::info);
  std::vector<std::string> waits;
  for (const auto& l : lines) {
    if (l.rfind("Will attempt", 0) == 0) waits.push_back(l);
  }
  EXPECT_THAT(waits, ElementsAre("Will attempt reconnect in 2 seconds.", "Will attempt reconnect in 4 seconds.",
                                 "Will attempt reconnect in 8 seconds.", "Will attempt reconnect in 16 seconds.",
                                 "Will attempt reconnect in 30 seconds.", "Will attempt reconnect in 30 seconds.",
                                 "Will attempt reconnect in 30 seconds."));
  EXPECT_EQ(count_of(lines, "Entering reconnect loop."), 1);
  EXPECT_EQ(count_of(lines, "Attempting first reconnect."), 1);
  EXPECT_EQ(count_of(lines, "Exiting reconnect loop."), 1);
  EXPECT_EQ(fake_.now(), t0_ + 100s);
}

TEST_F(MonitorTest, ReconnectAfterFailedAttemptsSubscribesOnceAndReportsTheFlip) {
  auto& app = make_app();
  client_.on_connect = [](int n) { return n >= 4; };
  stop_at(t0_ + 10s);
  install_hooks();
  app.start();

  EXPECT_THAT(client_.connect_times(), ElementsAre(t0_, t0_, t0_ + 2s, t0_ + 6s));
  EXPECT_THAT(beats(heartbeats(*app.event_queue)),
              ElementsAre(Beat{4, false, t0_ + 2s}, Beat{8, false, t0_ + 2s}, Beat{15, true, t0_ + 6s}));
  // Attached once, after the connection that worked, with the application's switch.
  EXPECT_EQ(client_.attached(), &app);
  EXPECT_THAT(client_.subscription_log(), ElementsAre("detach", "attach"));
  ASSERT_TRUE(client_.settings());
  EXPECT_TRUE(client_.settings()->manual_location_is_green);
}

TEST_F(MonitorTest, ConnectionLostWhileMonitoringReconnectsWithoutWaitingFirst) {
  struct Case {
    const char* name;
    std::function<bool(int)> connect;
    std::vector<common::UtcTime> attempts;
    std::vector<Beat> beats;
  };
  const Case cases[] = {
      {"first attempt succeeds", [](int) { return true; }, {t0_, t0_ + 15s},
       {{15, true, t0_}, {15, true, t0_}}},
      {"first attempt fails", [](int n) { return n != 2; }, {t0_, t0_ + 15s, t0_ + 17s},
       {{15, true, t0_}, {4, false, t0_ + 17s}, {15, true, t0_ + 17s}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.set_now(t0_);
    client_.reset();
    at_times_.clear();
    auto& app = make_app();
    client_.on_connect = c.connect;
    // The second cycle finds the connection gone.
    client_.on_is_connected = [this](int n) {
      if (n == 2) client_.set_connected(false);
    };
    stop_at(t0_ + 20s);
    install_hooks();
    app.start();
    EXPECT_EQ(client_.connect_times(), c.attempts);
    EXPECT_EQ(beats(heartbeats(*app.event_queue)), c.beats);
    EXPECT_EQ(client_.attached(), &app);
  }
}

TEST_F(MonitorTest, HeartbeatsOffQueueNothingAndLeaveTheMarkerAlone) {
  auto& app = make_app({{"heartbeat_enabled", "off"}});
  client_.on_connect = [](int n) { return n >= 5; };
  stop_at(t0_ + 40s);
  install_hooks();
  app.start();
  EXPECT_EQ(client_.connect_times().size(), 5u);
  EXPECT_TRUE(app.event_queue->empty());
  EXPECT_TRUE(app.heartbeats().connected_status_age().value());
  EXPECT_EQ(app.heartbeats().connected_status_age().changed_at(), t0_);
}

TEST_F(MonitorTest, CatchupAsksForEachDevicesHistoryOnlyWhenSwitchedOn) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    client_.reset();
    at_times_.clear();
    log_.clear();
    auto& app = make_app({{"catchup_enabled", on ? "true" : "false"}, {"history_hours", "2"}});
    const auto start = run_once_with_three_devices(app);

    const auto history = client_.history();
    if (!on) {
      EXPECT_TRUE(history.empty());
      continue;
    }
    ASSERT_EQ(history.size(), 3u);
    const std::int64_t ids[] = {7, 8, 9};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_THAT(history[i].ids, ElementsAre(ids[i]));
      EXPECT_EQ(history[i].start, start - 2h);
      EXPECT_FALSE(history[i].has_end);
    }
    EXPECT_TRUE(log_.contains("Query history for radio 1007 from 2024-03-05T05:08:09+00:00"));
  }
}

// Any whole number of hours is a valid setting; one far beyond a century used to overflow the
// time arithmetic (undefined behaviour, caught by the sanitizer build). It asks from a century
// back.
TEST_F(MonitorTest, CatchupOfAnyNumberOfHoursAsksFromACenturyAtMost) {
  auto& app = make_app({{"catchup_enabled", "on"}, {"history_hours", "9223372036854775807"}});
  const auto start = run_once_with_three_devices(app);
  const auto history = client_.history();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].start, start - std::chrono::hours(24 * 366 * 100));
}

// A catch-up of a large fleet takes longer than the service manager waits for a ping; each
// answered history request is progress, so the pings go on (10,000 radios, one request every
// 0.5 to 15 s of virtual time, a 60 s watchdog pinged at most every 30 s).
TEST_F(MonitorTest, ALongCatchupKeepsTheWatchdogFed) {
  auto& app = make_app({{"catchup_enabled", "on"}});
  std::vector<common::DeviceRecord> fleet;
  for (std::int64_t id = 1; id <= 10'000; ++id) fleet.push_back(device_record(id, "Unit " + std::to_string(id)));
  client_.set_devices(std::move(fleet));
  int request = 0;
  client_.on_get_history = [&](const testing::FakeRadioSystem::HistoryRequest&) {
    ++request;
    fake_.advance(request % 1000 == 0 ? 15s : 500ms);
  };
  std::vector<common::UtcTime> pings;
  agent::Watchdog watchdog([&] { pings.push_back(fake_.now()); }, 30s);
  app.set_monitor_tick([&] { watchdog.tick({}); });

  const auto started = fake_.now();
  app.catchup();
  const auto ended = fake_.now();

  ASSERT_EQ(client_.history().size(), 10'000u);
  ASSERT_GT(ended - started, 60min);
  ASSERT_FALSE(pings.empty());
  common::UtcTime last = started;
  for (const auto at : pings) {
    EXPECT_LE(at - last, 60s) << "no ping for " << std::chrono::duration_cast<std::chrono::seconds>(at - last).count()
                              << " s";
    last = at;
  }
  EXPECT_LE(ended - last, 60s);
}

TEST_F(MonitorTest, CatchupFailureStopsTheWalkAndIsLogged) {
  auto& app = make_app({{"catchup_enabled", "on"}});
  // No device list at all.
  app.catchup();
  EXPECT_TRUE(log_.contains("In catchup."));

  log_.clear();
  client_.set_devices(three_devices());
  int calls = 0;
  client_.on_get_history = [&](const auto&) {
    if (++calls == 2) throw std::runtime_error("server gone");
  };
  app.catchup();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(client_.history().size(), 1u);
  const auto errors = log_.messages(log::Level::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("In catchup."));
  EXPECT_THAT(errors[0], HasSubstr("server gone"));
}

TEST_F(MonitorTest, StopDuringTheMonitorWaitEndsStartAndStartsNoSender) {
  auto& app = make_app();
  at(t0_ + 3s, [this] { senders()[0]->alive = false; });
  stop_at(t0_ + 5s);
  install_hooks();
  app.start();

  EXPECT_EQ(fake_.now(), t0_ + 5s);
  const auto made = senders();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]->name, "movra_sender");
  EXPECT_EQ(made[0]->queue, app.event_queue);
  EXPECT_EQ(made[1]->name, "movra_history_sender");
  EXPECT_EQ(made[1]->queue, app.history_event_queue);
  EXPECT_TRUE(made[0]->stop_requested);
  EXPECT_TRUE(made[1]->stop_requested);
  EXPECT_EQ(client_.disconnects(), 1);
  EXPECT_TRUE(log_.contains("Stopping MovraRadioAgentApp"));
  EXPECT_TRUE(app.join_sender_threads(0ms));
}

TEST_F(MonitorTest, StopDuringAReconnectWaitEndsTheCycleWithoutClaimingAConnection) {
  auto& app = make_app({{"catchup_enabled", "on"}});
  client_.set_devices(three_devices());
  client_.on_connect = [](int) { return false; };
  stop_at(t0_ + 4s);
  install_hooks();
  app.start();

  EXPECT_EQ(fake_.now(), t0_ + 4s);
  EXPECT_THAT(client_.connect_times(), ElementsAre(t0_, t0_, t0_ + 2s));
  // The server was never reached: no heartbeat says it was, nothing is subscribed or asked.
  EXPECT_THAT(beats(heartbeats(*app.event_queue)), ElementsAre(Beat{4, false, t0_ + 2s}, Beat{8, false, t0_ + 2s}));
  EXPECT_TRUE(client_.subscription_log().empty());
  EXPECT_TRUE(client_.history().empty());
  EXPECT_EQ(senders().size(), 2u);
  EXPECT_TRUE(log_.contains("Stop requested, so exiting reconnect loop.") || log_.contains("Exiting reconnect loop."));
}

TEST_F(MonitorTest, StopBeforeTheSendersExistCompletes) {
  auto& app = make_app();
  EXPECT_NO_THROW(app.stop());
  EXPECT_TRUE(app.stop_requested());
  EXPECT_TRUE(app.join_sender_threads(0ms));
  EXPECT_EQ(app.movra_sender(), nullptr);
  // A start after the stop starts no sender and no monitor cycle.
  app.start();
  EXPECT_TRUE(senders().empty());
  EXPECT_TRUE(app.event_queue->empty());
}

// The signal's control thread and the end of the process both call stop(): one line.
TEST_F(MonitorTest, StoppingTwiceLogsAndDisconnectsOnce) {
  client_.set_connected(true);
  auto& app = make_app();
  app.stop();
  app.stop();
  EXPECT_EQ(count_of(log_.messages(log::Level::info), "Stopping MovraRadioAgentApp"), 1);
  EXPECT_EQ(client_.disconnects(), 1);
}

// A stop of the program's source, by whoever holds it, ends the monitor's wait at once: virtual
// time stands still, so only the stop can end it.
TEST_F(MonitorTest, AProgramStopEndsTheMonitorWaitAtOnce) {
  program_stop_ = &program_;
  client_.set_connected(true);
  fake_.set_auto_advance(false);
  auto& app = make_app();
  auto started = std::async(std::launch::async, [&] { app.start(); });
  ASSERT_TRUE(fake_.wait_for_waiters(1));
  const auto parked_at = fake_.now();
  program_.request_stop();
  if (started.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the monitor loop did not end";
    fake_.set_auto_advance(true);
    fake_.advance(1h);
  }
  started.get();
  EXPECT_EQ(fake_.now(), parked_at);
  EXPECT_TRUE(app.stop_requested());
}

TEST_F(MonitorTest, AnEndedSenderIsReplacedAtTheEndOfTheCycle) {
  auto& app = make_app();
  at(t0_ + 3s, [this] { senders()[0]->alive = false; });
  stop_at(t0_ + 20s);
  install_hooks();
  app.start();

  const auto made = senders();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[2]->name, "movra_sender");
  EXPECT_EQ(made[2]->queue, app.event_queue);
  EXPECT_EQ(made[2]->made_at, t0_ + 15s);
  EXPECT_TRUE(made[2]->started);
  EXPECT_EQ(count_of(log_.messages(log::Level::info), "Starting MovraSenderThread (movra_sender)."), 2);
  EXPECT_EQ(count_of(log_.messages(log::Level::info), "Starting MovraSenderThread (movra_history_sender)."), 1);
  EXPECT_EQ(count_of(log_.messages(log::Level::debug), "MovraSenderThread (movra_history_sender) is alive."), 1);
}

TEST_F(MonitorTest, AFailureInACycleEndsStart) {
  auto& app = make_app();
  client_.on_connect = [](int n) -> bool {
    if (n == 2) throw std::runtime_error("settings gone");
    return false;
  };
  install_hooks();
  EXPECT_THROW(app.start(), std::runtime_error);
  EXPECT_FALSE(senders()[0]->stop_requested);
}

// --- console interrupts -----------------------------------------------------------------

class ConsoleTest : public MonitorTest {
 protected:
  // An interrupt handed over at the first wait at or after `when`.
  void interrupt_at(common::UtcTime when) { at(when, [this] { interrupt(); }); }
  // What the platform's control thread does with an interrupt: asks the rule, and stops the
  // program when it says so.
  void interrupt() {
    if (console_.stops_at(fake_.now())) app_->stop();
  }
  ConsoleInterrupts console_;
};

TEST_F(ConsoleTest, ASecondInterruptWithinTenSecondsStopsAndEndsStart) {
  auto& app = make_app();
  interrupt_at(t0_);
  interrupt_at(t0_ + 5s);
  install_hooks();
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(app.start());
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(out,
            "Another Keyboard Interrupt within 10 seconds will stop the program.\n"
            "Keyboard interrupt, in connection_monitor_loop. Stopping the MOVRA Agent.\n");
  EXPECT_TRUE(app.stop_requested());
  EXPECT_EQ(console_.last_interrupt(), t0_);
  EXPECT_TRUE(senders()[0]->stop_requested);
  EXPECT_EQ(client_.disconnects(), 1);
  EXPECT_EQ(fake_.now(), t0_ + 5s);
  EXPECT_EQ(MovraRadioAgentApp::console_interrupts_pending(), 0);
  // The first interrupt abandoned its cycle and a new one began at once, with its heartbeat.
  EXPECT_EQ(heartbeats(*app.event_queue).size(), 2u);
}

TEST_F(ConsoleTest, ASecondInterruptElevenSecondsLaterOnlyWarnsAgain) {
  auto& app = make_app();
  interrupt_at(t0_);
  interrupt_at(t0_ + 11s);
  stop_at(t0_ + 30s);
  install_hooks();
  ::testing::internal::CaptureStdout();
  EXPECT_NO_THROW(app.start());
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(out,
            "Another Keyboard Interrupt within 10 seconds will stop the program.\n"
            "Another Keyboard Interrupt within 10 seconds will stop the program.\n");
  EXPECT_EQ(console_.last_interrupt(), t0_ + 11s);
  EXPECT_EQ(fake_.now(), t0_ + 30s);
}

// Both interrupts come while the dispatch server has not answered the first connection
// attempt: the stop (disconnect, senders told) happens then, not once the attempt has ended.
TEST_F(ConsoleTest, TwoInterruptsDuringAConnectionAttemptStopDuringIt) {
  auto& app = make_app();
  bool stopped_inside = false;
  int disconnects_inside = 0;
  client_.on_connect = [&](int) {
    interrupt();
    interrupt();
    stopped_inside = app.stop_requested();
    disconnects_inside = client_.disconnects();
    return false;
  };
  install_hooks();
  ::testing::internal::CaptureStdout();
  app.start();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(stopped_inside);
  EXPECT_EQ(disconnects_inside, 1);
  EXPECT_TRUE(senders()[0]->stop_requested);
  EXPECT_EQ(out,
            "Another Keyboard Interrupt within 10 seconds will stop the program.\n"
            "Keyboard interrupt, in connection_monitor_loop. Stopping the MOVRA Agent.\n");
  // No second attempt and no wait: the attempt's end found the stop.
  EXPECT_THAT(client_.connect_times(), ElementsAre(t0_));
  EXPECT_EQ(fake_.now(), t0_);
  // The warned interrupt was counted for the loop, which ended before taking it.
  EXPECT_EQ(MovraRadioAgentApp::console_interrupts_pending(), 1);
  EXPECT_THROW(ConsoleInterrupts::take_pending(), KeyboardInterrupt);
}

TEST_F(ConsoleTest, AnInterruptInAReconnectWaitAbandonsTheCycle) {
  auto& app = make_app();
  client_.on_connect = [](int) { return false; };
  interrupt_at(t0_ + 1s);
  stop_at(t0_ + 2s);
  install_hooks();
  ::testing::internal::CaptureStdout();
  app.start();
  ::testing::internal::GetCapturedStdout();

  // No subscription and no heartbeat in the abandoned cycle; the next one tries at once, and
  // the stop in its wait ends it without a subscription either.
  EXPECT_THAT(client_.connect_times(), ElementsAre(t0_, t0_, t0_ + 1s));
  const auto lines = log_.messages(log::Level::info);
  EXPECT_EQ(count_of(lines, "Entering reconnect loop."), 2);
  EXPECT_EQ(count_of(lines, "Exiting reconnect loop."), 1);
  EXPECT_EQ(count_of(lines, "Registering handlers for trbonet API."), 0);
  EXPECT_THAT(beats(heartbeats(*app.event_queue)), ElementsAre(Beat{4, false, t0_ + 2s}));
}

TEST_F(MonitorTest, TheMonitorReportsTheDispatchLinkAndTicksEverySecond) {
  AgentMetrics metrics(t0_);
  auto& app = make_app();
  app.use_metrics(metrics);
  std::vector<common::UtcTime> ticks;
  app.set_monitor_tick([&] { ticks.push_back(fake_.now()); });
  // Down at start until the fourth attempt (t0 + 6 s); lost again when the third cycle begins.
  client_.on_connect = [](int n) { return n >= 4; };
  client_.on_is_connected = [this](int n) {
    if (n == 3) client_.set_connected(false);
  };
  std::vector<std::pair<bool, std::optional<common::UtcTime>>> seen;
  const auto look = [&] { seen.emplace_back(metrics.dispatch_connected(), metrics.dispatch_down_since()); };
  at(t0_ + 5s, look);
  at(t0_ + 10s, look);
  stop_at(t0_ + 40s);
  install_hooks();
  app.start();

  EXPECT_THAT(seen, ElementsAre(std::make_pair(false, std::optional(t0_)), std::make_pair(true, std::nullopt)));
  EXPECT_TRUE(metrics.dispatch_connected());
  const std::string text = metrics.text();
  EXPECT_NE(text.find("movra_radio_agent_dispatch_reconnects_total 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("movra_radio_agent_queue_length{queue=\"live\"} "), std::string::npos) << text;
  // The loops tick at least once a second of their waits, from the first cycle on.
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks.front(), t0_);
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_LE(ticks[i] - ticks[i - 1], 1s) << i;
  EXPECT_GE(ticks.back(), t0_ + 39s);
}


}  // namespace
}  // namespace mra::agent
