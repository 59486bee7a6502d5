// The client's two locks with the SDK's event threads and the monitor's calls running at once.
// Run under TSan, which also reports a lock taken in the wrong order.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/clock.h"
#include "common/settings_schema.h"
#include "join_with_deadline.h"
#include "scripted_server.h"
#include "sdk/runtime/runtime.h"
#include "test_objects.h"
#include "trbonet/readers.h"
#include "trbonet/trbonet.h"

namespace mra::trbonet {
namespace {

using J = testing::ScriptedServer::Json;
using common::make_utc;
using namespace std::chrono;

// A device as the server sends it, named after its ID: device(3) is "Unit 3", the name the reader
// thread looks up below.
J device(int id) {
  return {{"$type", "Device"}, {"ObjectType", {{"$enum", "ObjectType"}, {"value", 1}}}, {"ID", id},
          {"Name", "Unit " + std::to_string(id)}, {"DeviceState", {{"$enum", "DeviceState"}, {"value", 1}}}};
}

// Holds a server reply back until opened (or ten seconds passed, so nothing hangs).
class Gate {
 public:
  // The condition is checked before the wait starts, so a gate opened earlier lets the caller
  // straight through. When the time runs out the call returns as well, and the reply is sent with
  // the gate still closed.
  void wait() {
    std::unique_lock lock(m_);
    common::clock().wait_for(lock, cv_, seconds(10), [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // Guarded by m_. It does not go back to false, so one gate serves one hold.
  bool open_ = false;
};

// Joins on destruction; a thread that does not end in time fails the test.
class Joined {
 public:
  // The thread starts at once, so whatever its function captures by reference must be declared
  // before this object.
  explicit Joined(std::function<void()> fn) : thread_(std::move(fn)) {}
  ~Joined() { testing::join_with_deadline(thread_, "a test thread"); }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;

 private:
  std::thread thread_;
};

// Starts each test with a connected client and 20 listed devices. The connection itself already
// asks the server for the devices once, which the counts below rely on.
class TrbonetLocksTest : public ::testing::Test {
 protected:
  // Before any fixture is made: the fixture's client needs the SDK's types.
  static void SetUpTestSuite() { testing::load_test_assemblies(); }

  void SetUp() override {
    J devices = J::array();
    for (int id = 1; id <= 20; ++id) devices.push_back(device(id));
    server_.set_devices(devices);
    ASSERT_TRUE(client_.connect());
  }

  testing::ScriptedServer server_;
  // Declared after server_, because it needs the server's port. It is therefore destroyed first,
  // while the server still exists.
  Trbonet client_{common::read_trbonet_settings(
      {{"host", "127.0.0.1"}, {"port", std::to_string(server_.port())}, {"username", "u"}, {"password", "p"}})};
};

// Holds back a server reply while a call is under way and tries the locks from this thread. The
// device list must stay usable during both calls, while the history lock must be taken for the
// whole history call.
TEST_F(TrbonetLocksTest, DeviceLockIsFreeWhileTheServerIsAsked) {
  Gate load_gate, history_gate;
  // Set only now, after the load made by SetUp, so that one was not held back.
  server_.on_call("LoadRegisteredDevicesFromServer", [&](const J&) {
    load_gate.wait();
    return testing::ScriptedServer::Reply{true, J::array({device(1)}), {}};
  });
  server_.on_call("GetHistory", [&](const J&) {
    history_gate.wait();
    return testing::ScriptedServer::Reply{};
  });
  {
    Joined loader([&] { client_.load_devices(); });
    // The first call came from connecting in SetUp, so the second is the loader's and is now
    // waiting at the gate. Should this fail and leave the test early, Joined waits for the thread
    // and the gate's time limit lets it end.
    ASSERT_TRUE(server_.wait_for_calls("LoadRegisteredDevicesFromServer", 2));
    // The emptied old list, usable meanwhile: the list's lock is not held across the call.
    EXPECT_EQ(client_.find_device(1), std::nullopt);
    load_gate.open();
  }
  // The block's end joined the loader, so the new list, with device 1 alone, is in place.
  EXPECT_TRUE(client_.find_device(1));
  {
    Joined history([&] { client_.get_history({1}, make_utc(2024, 3, 5), std::nullopt); });
    ASSERT_TRUE(server_.wait_for_calls("GetHistory", 1));
    EXPECT_FALSE(client_._history_lock().try_lock());  // held across the whole history call
    EXPECT_TRUE(client_.find_device(1));  // the list's lock is free meanwhile
    history_gate.open();
  }
  // The history thread has ended, so the lock must be free again. The unlock pairs with the
  // try_lock that succeeded.
  EXPECT_TRUE(client_._history_lock().try_lock());
  client_._history_lock().unlock();
}

// Runs four kinds of work together: the server sending events, the SDK raising them to handlers, a
// reader, and this thread as the monitor. It passes when all events were handled without an
// exception. The 240 events are 40 turns of a cycle of six.
TEST_F(TrbonetLocksTest, HandlersAndMonitorCallsRunAtOnce) {
  constexpr int EVENTS = 240;
  std::mutex m;
  std::condition_variable cv;
  int handled = 0;
  std::vector<std::string> failures;
  // Called once at the end of each handler, whether it failed or not, so the count reaches EVENTS
  // even with failures. handled and failures are guarded by m, as the handlers run on the SDK's
  // threads.
  const auto finish = [&](const std::string& failure) {
    std::lock_guard lock(m);
    ++handled;
    if (!failure.empty()) failures.push_back(failure);
    cv.notify_all();
  };
  // What the application's handlers do with the device list.
  const auto devices_changed = sdk::make_handler([&](const sdk::Value&, const sdk::Value& args) {
    std::string failure;
    try {
      const auto action = args.get("Action").text();
      const sdk::Value changed = args.get("ChangedObject");
      if (action == "Remove") {
        client_.remove_device(changed);
      } else if (action == "ItemChanged") {
        client_.update_listed_device(changed.get("ID").as_int(), changed);
      } else {
        client_.load_devices();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    finish(failure);
  });
  const auto state_changed = sdk::make_handler([&](const sdk::Value&, const sdk::Value& args) {
    std::string failure;
    try {
      const auto rec = parse_DeviceStateChanged(args);
      // The state is taken out of the record as the SDK's own value, since update_device writes it
      // back into an SDK object.
      client_.update_device(*rec.get<std::int64_t>("device_id"),
                            std::any_cast<sdk::Value>(rec.get<common::VendorValue>("native_device_state")->value()));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    finish(failure);
  });
  const auto location_changed = sdk::make_handler([&](const sdk::Value&, const sdk::Value& args) {
    std::string failure;
    try {
      for (const auto& fix : args.get("GPSData").as_list()->items()) {
        client_.find_device(*parse_GPSInfo(fix).get<std::int64_t>("device_id"));
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    finish(failure);
  });
  client_.add_devicesChanged(devices_changed);
  client_.add_deviceStateChanged(state_changed);
  client_.add_deviceLocationChanged(location_changed);

  // Ends the reader's loop. It is declared outside the block because the reader still reads it
  // while being joined.
  std::atomic<bool> done{false};
  {
    Joined sender([&] {
      for (int i = 0; i < EVENTS; ++i) {
        // The IDs run from 1 to 20 and start over, so events keep hitting devices that were
        // removed, updated or reloaded by earlier ones.
        const int id = 1 + i % 20;
        switch (i % 6) {
          case 0:
            server_.send_event("DevicesChanged", {{"$type", "DevicesChangedEventArgs"},
                                                  {"Action", {{"$enum", "ChangeAction"}, {"value", 1}}},
                                                  {"ChangedObject", device(id)}});
            break;
          case 1:
          // Cases 1 and 4 share this event and differ only in the action: 2 for a remainder of 1,
          // otherwise 3.
          case 4:
            server_.send_event("DevicesChanged", {{"$type", "DevicesChangedEventArgs"},
                                                  {"Action", {{"$enum", "ChangeAction"}, {"value", i % 6 == 1 ? 2 : 3}}},
                                                  {"ChangedObject", device(id)}});
            break;
          case 2:
            server_.send_event("DeviceStateChanged",
                               {{"$type", "DeviceStateChangedEventArgs"}, {"HasGps", true},
                                {"State", {{"$enum", "DeviceState"}, {"value", i % 64}}}, {"DeviceId", id}});
            break;
          // Remainders 3 and 5 arrive here, which makes a third of all events locations: 80 of
          // 240.
          default:
            server_.send_event("DeviceLocationChanged",
                               {{"$type", "DeviceLocationChangedEventArgs"},
                                {"GPSData", J::array({{{"$type", "GPSInfo"}, {"ObjectType", {{"$enum", "ObjectType"}, {"value", 2}}},
                                                       {"DeviceID", id}, {"Longitude", 24.9}, {"Latitude", 60.1},
                                                       {"MapEvents", J::array()}}})}});
        }
      }
    });
    Joined reader([&] {
      while (!done) {
        client_.find_device_by_name(sdk::Value("Unit 3"));
        // The states are read from the copied list after copy_devices has returned, so these reads
        // overlap with the state updates of the other threads.
        if (auto list = client_.copy_devices()) {
          for (const auto& d : *list) (void)d.get("DeviceState").text();
        }
      }
    });
    // The monitor: catch-up history, lookups, write-back and reloads.
    int rounds = 0;
    // Works until all events are handled. The limit on rounds ends the loop if events get lost, so
    // the check below can report it instead of the test hanging.
    while (true) {
      {
        std::lock_guard lock(m);
        if (handled >= EVENTS || rounds > 2000) break;
      }
      client_.get_history({1, 2, 3}, make_utc(2024, 3, 5), std::nullopt);
      client_.update_device(1 + rounds % 20, sdk::Value(sdk::registry().enum_type("NS.Enterprise.Objects.Devices.DeviceState")->value(3)));
      if (rounds % 10 == 0) client_.load_devices();
      client_.get_history_at_moment(std::nullopt);
      ++rounds;
    }
    std::unique_lock lock(m);
    // An EXPECT and not an ASSERT: leaving here would skip setting done, and the reader would keep
    // running while its destructor tries to join it. The lock is released at the block's end
    // before the two threads are joined, as it was declared last.
    EXPECT_TRUE(common::clock().wait_for(lock, cv, seconds(30), [&] { return handled >= EVENTS; })) << handled;
    done = true;
  }
  EXPECT_EQ(handled, EVENTS);
  // front() is evaluated only when the check fails, so not on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace mra::trbonet
