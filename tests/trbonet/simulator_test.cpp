// The readers and the client against the project's dispatch simulator: every event its fleet
// produces must read, and a login with the simulator's proof check must succeed.
#include <gtest/gtest.h>

#include "common/settings_schema.h"
#include "dispatch_server.h"
#include "fleet.h"
#include "sdk/runtime/runtime.h"
#include "test_objects.h"
#include "trbonet/errors.h"
#include "trbonet/readers.h"
#include "trbonet/trbonet.h"

namespace mra::trbonet {
namespace {

using namespace std::chrono;

// Reads an event's arguments the way the application's handlers will; returns how many
// records came out.
std::size_t read_event(const std::string& name, const sdk::Value& args) {
  // A record counts as 1 when its reader returns something non-empty, because the negated empty()
  // is added as 0 or 1. A name that matches no branch leaves the count at 0, and a reader's
  // exception passes straight to the calling test.
  std::size_t records = 0;
  if (name == "DeviceLocationChanged") {
    for (const auto& fix : args.get("GPSData").as_list()->items()) records += !parse_GPSInfo(fix).empty();
  } else if (name == "DeviceStateChanged") {
    // This event comes in two shapes. With Infos it carries a list, counted by its size, and
    // without it the arguments themselves are the one record.
    records += args.has("Infos") ? parse_DeviceStateInfo_list(args.get("Infos")).size()
                                 : !parse_DeviceStateChanged(args).empty();
  } else if (name == "DevicesChanged") {
    records += !parse_Device(args.get("ChangedObject")).empty();
  } else if (name == "NotifyMessagesChanged") {
    records += !parse_NotifyMessage(args.get("ChangedObject")).empty();
  } else if (name == "NotifyChangeStatusMessagesChanged") {
    records += !parse_NotifyChangeStatusMessage(args.get("ChangedObject")).empty();
  } else if (name == "HistoryDataReceived") {
    // The fixes are nested here: an entry of HistoryList holds its own list under Value, so two
    // loops are needed.
    for (const auto& entry : args.get("HistoryList").as_list()->items()) {
      for (const auto& fix : entry.get("Value").as_list()->items()) records += !parse_GPSInfo(fix).empty();
    }
  }
  return records;
}

TEST(SimulatorTest, EveryFleetEventReads) {
  testing::load_test_assemblies();
  testing::TzOverride tz("Etc/GMT-2");
  sim::Fleet fleet(12, 7, sim::Area{});
  common::UtcTime now = common::make_utc(2026, 12, 15, 10);
  std::map<std::string, std::size_t> read;
  for (int i = 0; i < 1000; ++i) {
    // The 1000 steps of 3 seconds take the fleet through 50 minutes, from 10:00 to 10:50.
    now += seconds(3);
    const auto message = fleet.next_event(now);
    const std::string name = message.at("event").get<std::string>();
    SCOPED_TRACE(message.dump());
    read[name] += read_event(name, sdk::wire::from_wire(message.at("args")));
  }
  // HistoryDataReceived is not required here, though read_event can read it. Looking up a name
  // that did not occur creates a count of 0, so a missing kind of event fails just as an
  // unreadable one does.
  for (const char* name : {"DeviceLocationChanged", "DeviceStateChanged", "DevicesChanged", "NotifyMessagesChanged",
                           "NotifyChangeStatusMessagesChanged"}) {
    EXPECT_GT(read[name], 0u) << name;
  }
  // The radios are read once more as whole devices, in the state the 1000 events left them in.
  for (const auto& radio : fleet.radios()) EXPECT_FALSE(parse_Device(sdk::wire::from_wire(fleet.device_json(radio))).empty());
}

TEST(SimulatorTest, ClientLogsInLoadsAndReadsTheFleet) {
  testing::load_test_assemblies();
  sim::ServerOptions options;
  options.password = "sim-secret";
  options.radios = 6;
  options.rate = 0;
  sim::DispatchServer server(options);
  server.start();
  {
    // The port is taken from the running server, so start() has to come first. The surrounding
    // block destroys the client before the server is stopped.
    Trbonet client(common::read_trbonet_settings({{"host", "127.0.0.1"},
                                                  {"port", std::to_string(server.port())},
                                                  {"username", options.user},
                                                  {"password", options.password}}));
    ASSERT_TRUE(client.connect());
    const auto devices = client.copy_devices();
    ASSERT_TRUE(devices);
    // Six is options.radios, so the whole fleet must have been loaded.
    EXPECT_EQ(devices->size(), 6u);
    for (const auto& d : *devices) {
      // A device that has not reported a fix yet carries a null GPSInfo and cannot be read.
      if (d.has("GPSInfo") && d.get("GPSInfo").is_null()) {
        EXPECT_THROW(parse_Device(d), ReadError);
      } else {
        EXPECT_EQ(parse_Device(d).get<std::int64_t>("id"), d.get("ID").as_int());
      }
    }
    // With no moment given, the answer must still hold six valid fixes, as many as there are
    // radios.
    const sdk::Value fixes = client.get_history_at_moment(std::nullopt);
    EXPECT_EQ(fixes.as_list()->count(), 6u);
    for (const auto& fix : fixes.as_list()->items()) EXPECT_TRUE(parse_GPSInfo(fix).get<bool>("is_valid"));
    client.disconnect();
  }
  server.stop();
}

}  // namespace
}  // namespace mra::trbonet
