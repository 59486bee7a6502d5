/*
 * Drives the Trbonet client against a scripted server and checks what it sends, returns and logs.
 * The server records the calls it receives, and on_call replaces the reply to a named call, so
 * failures and slow answers can be staged. The fixture's client is built but not connected: tests
 * connect it themselves, and several first check what it does before that. Most later steps depend
 * on the connection, which also loads the device list that lookups, updates and removals work on.
 * Events arrive on another thread, so those tests wait on a condition variable.
 */
#include "trbonet/trbonet.h"

#include <gtest/gtest.h>

#include <future>

#include "common/clock.h"
#include "common/settings_schema.h"
#include "common/stop_source.h"
#include "fake_clock.h"
#include "log_capture.h"
#include "scripted_server.h"
#include "sdk/runtime/runtime.h"
#include "test_objects.h"
#include "trbonet/errors.h"

namespace mra::trbonet {
namespace {

using J = testing::ScriptedServer::Json;
using common::make_utc;
using namespace std::chrono;

// A distinctive text, so that a search of the log, the console and the wire finds it only if the
// password leaked.
const char* const PASSWORD = "pa55-Word!";

// The name is JSON and not a string, so a device can be given a number as its name.
J device(int id, const J& name) {
  return {{"$type", "Device"}, {"ObjectType", {{"$enum", "ObjectType"}, {"value", 1}}}, {"ID", id}, {"Name", name},
          {"DeviceState", {{"$enum", "DeviceState"}, {"value", 1}}}};
}

// Gives the wire form expected of an instant. It cuts to whole milliseconds, as the client does
// with the times it sends.
J utc_date_json(common::UtcTime t) {
  return sdk::wire::to_wire(sdk::DateTime::from_sys_time(floor<milliseconds>(t)));
}

class TrbonetTest : public ::testing::Test {
 protected:
  // Before any fixture is made: the fixture's client needs the SDK's types.
  static void SetUpTestSuite() { testing::load_test_assemblies(); }

  void SetUp() override {
    // The list holds the awkward cases for lookups: ID 7 twice, a name that is the text "12", and
    // a name that is the number 9.
    server_.set_devices(J::array({device(7, "Unit 7"), device(12, "12"), device(7, "Unit 7 again"), device(9, 9)}));
  }

  static common::TrbonetSettings settings_for(const std::string& port) {
    return common::read_trbonet_settings(
        {{"host", "127.0.0.1"}, {"port", port}, {"username", "agent"}, {"password", PASSWORD}});
  }

  testing::ScriptedServer server_;
  // Needs the port of server_, so it must stay declared after it.
  Trbonet client_{settings_for(std::to_string(server_.port()))};
};

// Follows one successful login through the log, the calls on the wire and the client's own state,
// then connects again to show that an open connection is kept and nothing is reloaded.
TEST_F(TrbonetTest, ConnectLogsInAndLoadsTheDevices) {
  testing::LogCapture cap("Trbonet");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(client_.connect());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(client_.is_connected());
  const std::string port = std::to_string(server_.port());
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"INFO Connecting to TRBOnet service at 127.0.0.1:" + port,
                                                   "INFO Connecting to TRBOnet...", "INFO Connect was successful.",
                                                   "INFO Loading registered devices from server.",
                                                   "INFO Loaded 4 devices"}));
  const auto connect = server_.calls_named("Connect");
  ASSERT_EQ(connect.size(), 1u);
  // The settings carry the port as text, but the SDK's parameter must hold it as a number.
  EXPECT_EQ(connect[0].args[0], (J{{"$type", "NetworkConnectionParam"}, {"Host", "127.0.0.1"}, {"Port", server_.port()}}));
  EXPECT_EQ(connect[0].args[1]["UserName"], "agent");
  EXPECT_EQ(connect[0].args[2], (J{{"$enum", "ClientInitFlags"}, {"value", 0}}));
  // The password reaches the SDK only: not on the wire, not in the log, not on the console.
  for (const auto& line : server_.lines()) EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
  EXPECT_EQ(out.find(PASSWORD), std::string::npos);
  EXPECT_EQ(client_.connparams().get("Port").as_int(), server_.port());
  EXPECT_EQ(client_.userinfo().get("UserName").as_text(), "agent");
  ASSERT_TRUE(client_.devices());
  EXPECT_EQ(client_.devices()->count(), 4u);

  // Connected already: no log line, no reload.
  cap.clear();
  EXPECT_TRUE(client_.connect());
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(server_.calls_named("LoadRegisteredDevicesFromServer").size(), 1u);
}

TEST_F(TrbonetTest, RefusedLoginReturnsFalseQuietly) {
  server_.set_refuse_login(true);
  testing::LogCapture cap("Trbonet");
  EXPECT_FALSE(client_.connect());
  // Only the two lines that announce the attempt: a refusal is an ordinary answer and adds no
  // error line.
  EXPECT_EQ(cap.lines().size(), 2u);
  EXPECT_FALSE(client_.devices());
}

TEST_F(TrbonetTest, UnreachableServerIsLoggedAndReturnsFalse) {
  int closed_port;
  {
    testing::ScriptedServer gone;
    // Remembers the port of a server that is destroyed at the end of the block, so that nothing
    // listens there when the client tries it.
    closed_port = gone.port();
  }
  Trbonet client(settings_for(std::to_string(closed_port)));
  testing::LogCapture cap("Trbonet");
  EXPECT_FALSE(client.connect());
  const auto errors = cap.messages(log::Level::error);
  ASSERT_EQ(errors.size(), 1u);
  // Only the start of the message is fixed, as details of the failure may follow it.
  EXPECT_EQ(errors[0].rfind("Failed to connect with TRBOnet.", 0), 0u) << errors[0];
}

// The login counts by itself: connect() returns true although the load failed, logs one error and
// leaves the client without a list. A direct call of load_devices throws instead, as the last test
// shows.
TEST_F(TrbonetTest, FailedDeviceLoadAfterConnectStillReportsTheConnection) {
  server_.on_call("LoadRegisteredDevicesFromServer", [](const J&) {
    return testing::ScriptedServer::Reply{false, nullptr, "Database busy"};
  });
  testing::LogCapture cap("Trbonet");
  EXPECT_TRUE(client_.connect());
  EXPECT_EQ(cap.messages(log::Level::error).size(), 1u);
  EXPECT_FALSE(client_.devices());
}

TEST_F(TrbonetTest, SettingsThatCannotMakeAnAttemptThrow) {
  // No settings at all, a host without a port, and a blank port without a host. Building the
  // client accepts all three, and only connect() throws.
  for (const common::SectionMap& section :
       {common::SectionMap{}, common::SectionMap{{"host", "127.0.0.1"}}, common::SectionMap{{"port", " "}}}) {
    Trbonet client(common::read_trbonet_settings(section));
    EXPECT_THROW(client.connect(), SettingsMissingError);
  }
  EXPECT_TRUE(server_.calls().empty());
}

TEST_F(TrbonetTest, FindDevice) {
  EXPECT_EQ(client_.find_device(7), std::nullopt);  // before the first load
  EXPECT_EQ(client_.find_device_by_name("Unit 7"), std::nullopt);
  ASSERT_TRUE(client_.connect());

  const auto name_of = [](const std::optional<sdk::Value>& d) { return d ? d->get("Name").text() : "<none>"; };
  EXPECT_EQ(name_of(client_.find_device(7)), "Unit 7");  // the first of two with that ID
  // An ID that is not listed falls back to the name.
  EXPECT_EQ(name_of(client_.find_device(404, sdk::Value("Unit 7 again"))), "Unit 7 again");
  EXPECT_EQ(name_of(client_.find_device(std::nullopt, sdk::Value("12"))), "12");
  // With neither an ID nor a name there is nothing to look for, and the result is empty rather
  // than an error.
  EXPECT_EQ(name_of(client_.find_device(std::nullopt)), "<none>");
  EXPECT_EQ(name_of(client_.find_device(404)), "<none>");
  EXPECT_EQ(name_of(client_.find_device_by_name(12)), "12");  // the number 12 finds the text "12"
  EXPECT_EQ(name_of(client_.find_device_by_name("9")), "9");  // and the text finds the number
  EXPECT_EQ(name_of(client_.find_device_by_name("nobody")), "<none>");
  const auto copy = client_.copy_devices();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->size(), 4u);
}

TEST_F(TrbonetTest, UpdateDeviceWritesTheVendorStateOnly) {
  ASSERT_TRUE(client_.connect());
  // The enum type comes from the SDK's registry, so the values written are the SDK's own and not
  // plain numbers.
  const auto states = sdk::registry().enum_type("NS.Enterprise.Objects.Devices.DeviceState");
  // An unknown device and a missing state are both ignored without an error, so all four devices
  // must still read "Active" below.
  client_.update_device(404, sdk::Value(states->value(8)));
  client_.update_device(12, std::nullopt);
  const auto listed = client_.copy_devices();
  ASSERT_TRUE(listed);
  for (const auto& d : *listed) EXPECT_EQ(d.get("DeviceState").text(), "Active");
  // The value 10 is 8 + 2, two flags at once, so its text is a pair of names.
  client_.update_device(12, sdk::Value(states->value(10)));
  EXPECT_EQ(client_.find_device(12)->get("DeviceState").text(), "GpsActive, Locked");
  // Zero is a state like any other and must be written, unlike the missing one above.
  client_.update_device(12, sdk::Value(states->value(0)));
  EXPECT_EQ(client_.find_device(12)->get("DeviceState").text(), "None");
}

// The handlers change the list only through these two calls; lookups by ID and by name must
// follow an update that renames or renumbers a device.
TEST_F(TrbonetTest, ListedDevicesAreUpdatedAndRemovedByTheClient) {
  const sdk::Value renumbered = sdk::wire::from_wire(device(15, "Unit 15"));
  // Without a list the two calls differ: removing throws, while updating reports that nothing was
  // found.
  EXPECT_THROW(client_.remove_device(renumbered), TrbonetError);  // before the first load
  EXPECT_EQ(client_.update_listed_device(12, renumbered), std::nullopt);
  ASSERT_TRUE(client_.connect());

  EXPECT_EQ(client_.update_listed_device(404, renumbered), std::nullopt);
  // The entry is looked up by the old ID, 12, and takes the new contents, with ID 15 and a new
  // name. Afterwards both the old ID and the old name must find nothing.
  const auto updated = client_.update_listed_device(12, renumbered);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->get("ID").as_int(), 15);
  EXPECT_EQ(client_.find_device(12), std::nullopt);
  EXPECT_EQ(client_.find_device_by_name("12"), std::nullopt);
  ASSERT_TRUE(client_.find_device(15));
  EXPECT_EQ(client_.find_device_by_name("Unit 15")->get("ID").as_int(), 15);

  client_.remove_device(*client_.find_device(15));
  EXPECT_EQ(client_.find_device(15), std::nullopt);
  // Four devices were loaded and one was removed. The update replaced an entry and added none.
  EXPECT_EQ(client_.copy_devices()->size(), 3u);
}

TEST_F(TrbonetTest, GetHistoryFromStartToNow) {
  ASSERT_TRUE(client_.connect());
  // The end of the history is the time of the call, which cannot be known exactly, so it is
  // enclosed between two readings of the clock.
  const auto before = common::clock().now();
  client_.get_history({5}, TimeArg(make_utc(2024, 3, 5, 7, 8, 9, 120999)), std::nullopt);
  const auto after = common::clock().now();
  const auto calls = server_.calls_named("GetHistory");
  ASSERT_EQ(calls.size(), 1u);
  const J& args = calls[0].args;
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(args[0], J::array({5}));
  // The 120999 microseconds of the start arrive as 120000: the time is cut to milliseconds, not
  // rounded.
  EXPECT_EQ(args[1], (J{{"$type", "DateTimeEx"}, {"UtcDateTime", utc_date_json(make_utc(2024, 3, 5, 7, 8, 9, 120000))}}));
  ASSERT_EQ(args[2]["$type"], "DateTimeEx");
  const auto end = sdk::wire::from_wire(args[2]["UtcDateTime"]).as_date();
  EXPECT_EQ(end.kind(), sdk::DateTimeKind::Utc);
  // The end was cut to milliseconds and may lie a little before the first reading, so that reading
  // is cut the same way. The upper bound needs no such allowance.
  EXPECT_GE(end.as_sys_time(), floor<milliseconds>(before));
  EXPECT_LE(end.as_sys_time(), after);
  EXPECT_EQ(args[3], false);
  EXPECT_EQ(args[4], false);
  EXPECT_EQ(args[5], (J{{"$type", "GPSCorrectParams"}}));
  EXPECT_EQ(args[6], false);
}

TEST_F(TrbonetTest, GetHistoryDefaultsToTheLastDay) {
  // Etc/GMT-2 is two hours ahead of UTC, as the sign in these names is reversed. A local start
  // sent without conversion would be two hours off and fail the bounds below.
  testing::TzOverride tz("Etc/GMT-2");
  ASSERT_TRUE(client_.connect());
  const auto before = common::clock().now();
  client_.get_history({5, 7}, std::nullopt, make_utc(2024, 3, 5));
  const auto after = common::clock().now();
  // A copy, because calls_named returns a temporary list and a reference into it would not outlive
  // this line.
  const J args = server_.calls_named("GetHistory").at(0).args;
  EXPECT_EQ(args[0], J::array({5, 7}));
  // A local "now less a day", wrapped: its UTC instant is a day before now.
  const auto start = sdk::wire::from_wire(args[1]["UtcDateTime"]).as_date().as_sys_time();
  // The lower bound is cut to whole seconds, so a start that has lost its fraction of a second
  // still passes.
  EXPECT_GE(start, floor<seconds>(before) - days{1});
  EXPECT_LE(start, after - days{1});
  EXPECT_EQ(args[2]["UtcDateTime"], utc_date_json(make_utc(2024, 3, 5)));
}

TEST_F(TrbonetTest, NaiveHistoryTimesAreRefusedBeforeAnyRequest) {
  ASSERT_TRUE(client_.connect());
  const TimeArg naive = TimeArg::naive(LocalMicros{make_utc(2024, 3, 5).time_since_epoch()});
  // True only for a ValueError with exactly this text. No exception or another text gives false,
  // and an exception of another type goes on to fail the test.
  const auto refuses = [](auto&& call) {
    try {
      call();
    } catch (const ValueError& e) {
      return std::string(e.what()) == "Stubbornly refusing to convert a naive date.";
    }
    return false;
  };
  EXPECT_TRUE(refuses([&] { client_.get_history({5}, naive, std::nullopt); }));
  EXPECT_TRUE(refuses([&] { client_.get_history({5}, std::nullopt, naive); }));
  EXPECT_TRUE(refuses([&] { client_.get_history_at_moment(naive); }));
  EXPECT_TRUE(server_.calls_named("GetHistory").empty());
  EXPECT_TRUE(server_.calls_named("GetHistoryAtMoment").empty());
  // The refusal is an exception, so this checks that it released the history lock on its way out.
  // Otherwise the next history call would wait for ever.
  ASSERT_TRUE(client_._history_lock().try_lock());
  client_._history_lock().unlock();
  EXPECT_EQ(client_.find_device(5), std::nullopt);  // the list's lock was let go too
}

TEST_F(TrbonetTest, HistoryAtMomentReturnsTheSdksAnswer) {
  server_.on_call("GetHistoryAtMoment", [](const J&) {
    return testing::ScriptedServer::Reply{
        true, J::array({{{"$type", "GPSInfo"}, {"DeviceID", 7}}, {{"$type", "GPSInfo"}, {"DeviceID", 9}}}), {}};
  });
  ASSERT_TRUE(client_.connect());
  // The answer is handed on as the SDK's list, with both entries still in it.
  const sdk::Value fixes = client_.get_history_at_moment(make_utc(2024, 3, 5));
  ASSERT_TRUE(fixes.is_list());
  EXPECT_EQ(fixes.as_list()->count(), 2u);
  EXPECT_EQ(server_.calls_named("GetHistoryAtMoment").at(0).args,
            J::array({{{"$type", "DateTimeEx"}, {"UtcDateTime", utc_date_json(make_utc(2024, 3, 5))}}}));
  // With no moment given the client still sends a wrapped date, not a null.
  client_.get_history_at_moment(std::nullopt);
  EXPECT_EQ(server_.calls_named("GetHistoryAtMoment").at(1).args[0]["$type"], "DateTimeEx");
}

TEST_F(TrbonetTest, LocationAndActivityQueries) {
  ASSERT_TRUE(client_.connect());
  client_.query_device_location(7);
  client_.query_device_activity(9);
  // The device goes out as a constructor call with 0 and the ID, without the name or state of the
  // listed one. The command that goes with it is the same in both queries.
  EXPECT_EQ(server_.calls_named("QueryDeviceLocation").at(0).args,
            J::parse(R"([{"$type": "Device", "$ctor": [0, 7]}, "location", {"$type": "DeviceCommand", "$ctor": [1]}])"));
  EXPECT_EQ(server_.calls_named("QueryDeviceActivity").at(0).args,
            J::parse(R"([{"$type": "Device", "$ctor": [0, 9]}, "activity", {"$type": "DeviceCommand", "$ctor": [1]}])"));
}

TEST_F(TrbonetTest, HandlersAttachAndDetachByIdentity) {
  // Guards seen and marker, since the handlers run on another thread than the test.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::int64_t> seen;
  const auto handler = sdk::make_handler([&](const sdk::Value&, const sdk::Value& args) {
    std::lock_guard lock(m);
    seen.push_back(args.get("GPSData").as_list()->at(0).get("DeviceID").as_int());
    cv.notify_all();
  });
  // Never attached: nothing happens and nothing is raised.
  EXPECT_NO_THROW(client_.remove_devicesChanged(handler));
  // A handler attached before there is a connection must be called for events that arrive after
  // it.
  client_.add_deviceLocationChanged(handler);  // before any connection
  ASSERT_TRUE(client_.connect());
  const auto fix = [](int id) {
    return J{{"$type", "DeviceLocationChangedEventArgs"}, {"GPSData", J::array({{{"$type", "GPSInfo"}, {"DeviceID", id}}})}};
  };
  server_.send_event("DeviceLocationChanged", fix(1));
  {
    std::unique_lock lock(m);
    // The event arrives some time after send_event returns, so the test waits for the handler, at
    // most ten seconds.
    ASSERT_TRUE(common::clock().wait_for(lock, cv, seconds(10), [&] { return seen.size() == 1; }));
  }
  client_.remove_deviceLocationChanged(handler);
  // Detaching a second time is harmless, like detaching a handler that was not attached.
  EXPECT_NO_THROW(client_.remove_deviceLocationChanged(handler));
  // A later event must not reach it; a second handler shows when that event has been raised.
  std::atomic<bool> marker{false};
  const auto other = sdk::make_handler([&](const sdk::Value&, const sdk::Value&) {
    std::lock_guard lock(m);
    marker = true;
    cv.notify_all();
  });
  client_.add_deviceLocationChanged(other);
  server_.send_event("DeviceLocationChanged", fix(2));
  std::unique_lock lock(m);
  // Once the marker is set, the event with ID 2 has been raised. The lock is still held for the
  // comparison, and seen must contain ID 1 alone.
  ASSERT_TRUE(common::clock().wait_for(lock, cv, seconds(10), [&] { return marker.load(); }));
  EXPECT_EQ(seen, std::vector<std::int64_t>{1});
}

// The program's stop ends a login in progress at once: the SDK's client is disconnected from
// the stopping thread. Virtual time stands still, so the login's own timeout cannot end it.
TEST_F(TrbonetTest, AStopDuringTheLoginEndsTheConnectAtOnce) {
  testing::FakeClock fake;
  common::ClockOverride use_fake(fake);
  std::promise<void> release;
  // A shared future can be copied, which the reply function that captures it needs.
  std::shared_future<void> released = release.get_future().share();
  server_.on_call("Connect", [released](const J&) {
    // Holds the login's answer back until the test releases it. The limit of 20 seconds is real
    // time and keeps the server from waiting for ever if the test leaves early.
    released.wait_for(seconds(20));
    return testing::ScriptedServer::Reply{};
  });
  common::StopSource stop;
  // The fixture's client has no stop source, so this test makes its own. The source is declared
  // first and so outlives the client that points to it.
  Trbonet client(settings_for(std::to_string(server_.port())), &stop);
  auto connected = std::async(std::launch::async, [&] { return client.connect(); });
  // Makes sure the login has reached the server, so that the stop interrupts one in progress and
  // does not merely prevent it.
  ASSERT_TRUE(server_.wait_for_calls("Connect", 1));
  stop.request_stop();
  // Waits in real time, which the fake clock does not affect. Ten seconds is less than the 20 the
  // server holds its answer, so only the stop can end the connect in time.
  const bool ended = connected.wait_for(seconds(10)) == std::future_status::ready;
  release.set_value();
  if (!ended) {
    ADD_FAILURE() << "the stop did not end the connect";
    // If the stop had no effect, an hour of virtual time lets the login's own timeout pass, so
    // that get() below returns and the test can end.
    fake.advance(hours(1));
  }
  EXPECT_FALSE(connected.get());
  EXPECT_FALSE(client.is_connected());
  // After the stop no attempt is made.
  EXPECT_FALSE(client.connect());
  // Still the one call from before the stop, so the second connect() sent nothing.
  EXPECT_EQ(server_.calls_named("Connect").size(), 1u);
}

TEST_F(TrbonetTest, DisconnectOnlyWhenConnected) {
  client_.disconnect();
  // Without a connection, disconnect() does nothing and sends nothing.
  EXPECT_TRUE(server_.calls().empty());
  ASSERT_TRUE(client_.connect());
  client_.disconnect();
  EXPECT_FALSE(client_.is_connected());
  EXPECT_EQ(server_.calls_named("Disconnect").size(), 1u);
}

TEST_F(TrbonetTest, ReloadEmptiesTheOldListFirstAndLetsFailuresThrough) {
  ASSERT_TRUE(client_.connect());
  // Keeps a share of the list object itself, so that the test sees what happens to it during the
  // reload.
  const sdk::ListPtr old = client_.devices();
  server_.on_call("LoadRegisteredDevicesFromServer", [](const J&) {
    return testing::ScriptedServer::Reply{false, nullptr, "Database busy"};
  });
  testing::LogCapture cap("Trbonet");
  EXPECT_THROW(client_.load_devices(), sdk::RemoteError);
  // The client still holds the same list object, now empty: it was cleared before the server was
  // asked, and a failed load puts nothing back. Anyone holding the old list sees it emptied too.
  EXPECT_EQ(client_.devices(), old);
  EXPECT_EQ(old->count(), 0u);
  EXPECT_TRUE(cap.contains("Clearing stale device list."));
}

}  // namespace
}  // namespace mra::trbonet
