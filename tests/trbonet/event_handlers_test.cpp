/*
 * Feeds hand-built vendor arguments to the radio SDK event handlers and checks what comes out:
 * events in a recording sink, changes to a fake client's device list, and log lines. Most tests
 * call a handler directly through its accessor and then take the events off the sink. The later
 * ones go through TrbonetRadioSystem, which subscribes the handlers to the client, and cover
 * attaching, detaching, copying the list and requesting history. Handlers made in one test share
 * its clock, client, log and sink, so whatever a step leaves behind is seen by the next unless it
 * is taken, cleared or reset. The last test raises events from several threads while the handlers
 * are attached again.
 */
#include "trbonet/event_handlers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "fake_clock.h"
#include "fake_radio_system_client.h"
#include "log_capture.h"
#include "trbonet/trbonet_radio_system.h"
#include "tz_override.h"
#include "vendor_json.h"

namespace mra::trbonet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::args_json;
using testing::date_json;
using testing::device_json;
using testing::enum_json;
using testing::FakeClock;
using testing::FakeRadioSystemClient;
using testing::gps_json;
using testing::J;
using testing::notify_json;
using testing::status_json;
using testing::vendor;
using workers::RadioEvent;

using Accessor = sdk::HandlerPtr (TrbonetEventHandlers::*)();

// Has to equal the date that notify_json writes by default, since the voice rows expect it back.
// It lies one hour after FIX_DATE, so an event stamped from the wrong source fails the comparison.
const common::UtcTime NOTE_DATE{sys_days{2024y / 3 / 5}.time_since_epoch() + 7h};
const common::UtcTime FIX_DATE{sys_days{2024y / 3 / 5}.time_since_epoch() + 6h};

// As the device list test shows, 0 is Add, 1 Remove, 2 ItemChanged and 3 MuchChanges.
J change_action(int v) { return enum_json("ChangeAction", v); }
// Takes the whole array of fixes, not a single one. The key stays at 06:00 whatever the fixes say,
// so a fix dated otherwise shows that the event time comes from the fix.
J history_entry(J fixes) { return {{"$type", "HistoryEntry"}, {"Key", date_json("2024-03-05T06:00:00.0000000")}, {"Value", std::move(fixes)}}; }
// Works on its own copy, so the caller's JSON keeps the member. A member erased here is absent,
// which is a different input from one that is present and null.
J without(J j, const char* member) {
  j.erase(member);
  return j;
}

// The members of an event that are present, by name.
std::set<std::string> present(const RadioEvent& e) {
  // The action and event time are not listed here; the tests compare them on their own.
  std::set<std::string> out;
  if (e.gps_info) out.insert("gps_info");
  if (e.device) out.insert("device");
  if (e.radio_online) out.insert("radio_online");
  if (e.gps_active) out.insert("gps_active");
  // Tests whether the optional holds something, not what it holds: a cleared alarm, with is_alarm
  // set to false, still counts as present.
  if (e.is_alarm) out.insert("is_alarm");
  if (e.requested_location_at) out.insert("requested_location_at");
  if (e.voice_call_start_at) out.insert("voice_call_start_at");
  if (e.voice_call_end_at) out.insert("voice_call_end_at");
  if (e.device_state_change) out.insert("device_state_change");
  if (e.status_change) out.insert("status_change");
  if (e.additional) out.insert("additional");
  return out;
}

// What the handlers handed to the sink.
struct Delivered {
  // Both members are copies of what the sink was given, so they stay valid after the handler has
  // returned.
  std::optional<common::DeviceRecord> device;
  RadioEvent event;
};
// Hands back its argument by reference, so the argument must outlive the use. Passing a temporary
// would leave the reference dangling.
const Delivered& device_event(const Delivered& delivered) { return delivered; }

// A sink that keeps what it is given; any thread.
class RecordingSink final : public radio::RadioEventSink {
 public:
  // Kept apart from the history updates, so that a test can tell by which of the two calls an
  // event arrived.
  void handle_update(const common::DeviceRecord& device, const RadioEvent& event) override {
    std::lock_guard lock(mutex_);
    live_.push_back({device, event});
  }
  void handle_history_update(const common::DeviceRecord& device, const RadioEvent& event) override {
    std::lock_guard lock(mutex_);
    history_.push_back({device, event});
  }
  void on_source_event(std::string_view sdk_event) override {
    std::lock_guard lock(mutex_);
    // The view is copied into a string, because the characters it points to need not outlive the
    // call.
    sources_.emplace_back(sdk_event);
  }

  // What was handed over, taken off the sink.
  std::vector<Delivered> take_live() {
    std::lock_guard lock(mutex_);
    // Copies nothing and leaves the list empty while the lock is still held, so an event arriving
    // from another thread lands either in this result or in the next one. A second call returns
    // just what came in between.
    return std::exchange(live_, {});
  }
  std::vector<Delivered> take_history() {
    std::lock_guard lock(mutex_);
    return std::exchange(history_, {});
  }
  // Counts without taking anything, so it can be used in the middle of a handler call or before
  // take_live.
  std::size_t live_count() const {
    std::lock_guard lock(mutex_);
    return live_.size();
  }
  std::size_t history_count() const {
    std::lock_guard lock(mutex_);
    return history_.size();
  }
  std::vector<std::string> sources() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, and nothing empties the original: the names add up over the whole test, in
    // order of arrival.
    return sources_;
  }

 private:
  // Mutable because the const counters lock it too. It is not recursive, so no method of the sink
  // may call another while holding it.
  mutable std::mutex mutex_;
  std::vector<Delivered> live_;
  std::vector<Delivered> history_;
  std::vector<std::string> sources_;
};

// Gives each test its own clock, log capture, client and sink. GoogleTest builds a new fixture per
// test, so nothing carries over from one test to another.
class HandlersTest : public ::testing::Test {
 protected:
  // The members below are already built when this body runs, so the clock override and the log
  // capture are in force before the device list is set.
  HandlersTest() {
    testing::load_test_assemblies();
    fake_.set_auto_advance(true);
    reset_devices();
  }

  // 7: online with GPS (state 3, UI 1); 8: offline (state 0, UI 4); 9: a device whose GPSInfo
  // is null, which cannot be read.
  void reset_devices() {
    // Puts new vendor values in the client, which also undoes removals and in-place changes made
    // by handlers that ran earlier in the test.
    client_.set_devices({vendor(device_json(7, "Unit 7", 3, 1)), vendor(device_json(8, "Unit 8", 0, 4)),
                         vendor(device_json(9, "Unit 9", 1, 1, {{"GPSInfo", nullptr}}))});
  }
  // Handlers on the fake client feeding the recording sink.
  TrbonetEventHandlers& handlers(radio::EventHandlerSettings settings = {}) {
    // The vector owns the handlers through pointers, so a returned reference stays valid when a
    // later call makes the vector grow. Settings are given at construction; a test that needs
    // other settings makes another set.
    made_.push_back(std::make_unique<TrbonetEventHandlers>(client_, sink_, settings));
    return *made_.back();
  }
  // Runs the handler on the calling thread and without the client's subscriptions, so an exception
  // that the handler lets out reaches the test. The text "Client" is the sender that shows up in
  // the connection log line.
  void raise(TrbonetEventHandlers& app, Accessor accessor, const J& args) {
    (*(app.*accessor)())(sdk::Value("Client"), vendor(args));
  }
  // Reads the client's list as it is at this moment; the result is empty if no device has that ID.
  std::optional<sdk::Value> listed(std::int64_t id) { return client_.find_device(id, std::nullopt); }

  testing::TzOverride tz_{"Etc/UTC"};
  common::UtcTime t0_ = FakeClock::default_start();
  // Built from t0_ and then used by the override below, so these three must stay in this order.
  // Destruction runs in reverse, which ends the override before the clock it refers to is gone.
  FakeClock fake_{t0_};
  common::ClockOverride clock_guard_{fake_};
  testing::LogCapture log_{"movraradioagent"};
  FakeRadioSystemClient client_;
  RecordingSink sink_;
  // Declared last and therefore destroyed first, while the client and the sink that the handlers
  // were given still exist.
  std::vector<std::unique_ptr<TrbonetEventHandlers>> made_;
};

TEST_F(HandlersTest, EachEventKindBecomesItsRadioEvent) {
  struct Row {
    const char* name;
    Accessor handler;
    J args;
    // Names the list that must receive exactly one event; the other one must stay empty.
    bool history;
    const char* action;
    std::optional<common::UtcTime> event_time;  // nullopt: now
    // Compared as a complete set, so a member that the handler fills in unexpectedly fails the row
    // just as a missing one does.
    std::set<std::string> members;
    // An empty optional here means that the event must leave the flag unset, which is not the same
    // as false.
    std::optional<bool> radio_online, gps_active, is_alarm;
    std::map<std::string, common::UtcTime> dates;
    std::int64_t device_id;
  };
  using A = TrbonetEventHandlers;
  const std::optional<bool> none;
  // Some rows pin down where the flags come from. The history row uses device 8, which is listed
  // as offline, yet expects radio_online and gps_active to be true, so the listed state does not
  // decide them. The changed device has state 2 and UI state 1 and expects radio_online false with
  // gps_active true, although a location event reports a radio with UI state 1 as online. For
  // alarms, action 1 gives true, 2 gives false and 3 leaves is_alarm unset.
  const Row rows[] = {
      {"voice start", &A::client_notify_messages_changed, args_json("NotifyMessagesChanged", {{"ChangedObject", notify_json({})}}),
       false, workers::RADIO_ACTION_VOICE_CALL_START, NOTE_DATE, {"radio_online", "voice_call_start_at"}, true, none, none,
       {{"voice_call_start_at", NOTE_DATE}}, 7},
      {"voice end", &A::client_notify_messages_changed,
       args_json("NotifyMessagesChanged", {{"ChangedObject", notify_json({{"AudioRecordID", "rec-1"}})}}), false,
       workers::RADIO_ACTION_LOCATION_REQUESTED, std::nullopt, {"radio_online", "voice_call_end_at", "requested_location_at"},
       true, none, none, {{"voice_call_end_at", NOTE_DATE}, {"requested_location_at", NOTE_DATE}}, 7},
      {"history", &A::client_history_data_received,
       args_json("HistoryDataReceived", {{"HistoryList", J::array({history_entry(J::array({gps_json(8)}))})}}), true,
       workers::RADIO_ACTION_HISTORY_DATA_RECEIVED, FIX_DATE, {"gps_info", "radio_online", "gps_active"}, true, true, none,
       {}, 8},
      {"device item changed", &A::client_devices_changed,
       args_json("DevicesChanged", {{"Action", change_action(2)}, {"ChangedObject", device_json(7, "Unit 7", 2, 1, {{"IsAlarm", true}})}}),
       false, workers::RADIO_ACTION_DEVICE_CHANGED, std::nullopt, {"device", "radio_online", "gps_active", "is_alarm"}, false,
       true, true, {}, 7},
      {"device state changed", &A::client_device_state_changed,
       args_json("DeviceStateChanged", {{"HasGps", true}, {"State", enum_json("DeviceState", 3)}, {"DeviceId", 8}}), false,
       workers::RADIO_ACTION_DEVICE_STATE_CHANGED, std::nullopt, {"device_state_change", "radio_online", "gps_active"}, true,
       true, none, {}, 8},
      {"location", &A::client_device_location_changed,
       args_json("DeviceLocationChanged", {{"GPSData", J::array({gps_json(7, {{"Radius", 12.5}})})}}), false,
       workers::RADIO_ACTION_DEVICE_LOCATION_CHANGED, std::nullopt, {"gps_info", "radio_online", "gps_active"}, true, true,
       none, {}, 7},
      {"alarm set", &A::client_notify_change_status_messages_changed,
       args_json("NotifyChangeStatusMessagesChanged", {{"ChangedObject", status_json("Alarm", 1)}}), false,
       workers::RADIO_ACTION_NOTIFY_CHANGE_STATUS_MESSAGE, std::nullopt, {"gps_info", "status_change", "is_alarm"}, none,
       none, true, {}, 7},
      {"alarm clear", &A::client_notify_change_status_messages_changed,
       args_json("NotifyChangeStatusMessagesChanged", {{"ChangedObject", status_json("Alarm", 2)}}), false,
       workers::RADIO_ACTION_NOTIFY_CHANGE_STATUS_MESSAGE, std::nullopt, {"gps_info", "status_change", "is_alarm"}, none,
       none, false, {}, 7},
      {"alarm, other action", &A::client_notify_change_status_messages_changed,
       args_json("NotifyChangeStatusMessagesChanged", {{"ChangedObject", status_json("Alarm", 3)}}), false,
       workers::RADIO_ACTION_NOTIFY_CHANGE_STATUS_MESSAGE, std::nullopt, {"gps_info", "status_change"}, none, none, none,
       {}, 7},
      {"inactive set", &A::client_notify_change_status_messages_changed,
       args_json("NotifyChangeStatusMessagesChanged", {{"ChangedObject", status_json("Inactive", 1)}}), false,
       workers::RADIO_ACTION_NOTIFY_CHANGE_STATUS_MESSAGE, std::nullopt, {"gps_info", "status_change", "radio_online"},
       false, none, none, {}, 7},
      {"inactive clear", &A::client_notify_change_status_messages_changed,
       args_json("NotifyChangeStatusMessagesChanged", {{"ChangedObject", status_json("Inactive", 2)}}), false,
       workers::RADIO_ACTION_NOTIFY_CHANGE_STATUS_MESSAGE, std::nullopt, {"gps_info", "status_change", "radio_online"},
       true, none, none, {}, 7},
  };
  auto& app = handlers();
  // The handlers exist by now, so a time remembered from their construction would be an hour too
  // early and fail the rows that expect the current time.
  fake_.advance(1h);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed per row because the state-change row writes to the listed device, which would
    // otherwise alter the input of later rows.
    reset_devices();
    raise(app, row.handler, row.args);
    // Both lists are emptied for every row, so a stray event is blamed on the row that caused it.
    auto live = sink_.take_live();
    auto history = sink_.take_history();
    // These must be ASSERTs: with an empty list, the indexing that follows would be out of bounds.
    ASSERT_EQ(live.size(), row.history ? 0u : 1u);
    ASSERT_EQ(history.size(), row.history ? 1u : 0u);
    const Delivered& task = row.history ? history[0] : live[0];
    const auto& [device, event] = device_event(task);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->get<std::int64_t>("id"), row.device_id);
    EXPECT_EQ(event.action, row.action);
    EXPECT_EQ(event.event_time, common::DateValue(row.event_time.value_or(fake_.now())));
    EXPECT_EQ(present(event), row.members);
    EXPECT_EQ(event.radio_online, row.radio_online);
    EXPECT_EQ(event.gps_active, row.gps_active);
    EXPECT_EQ(event.is_alarm, row.is_alarm);
    for (const auto& [member, when] : row.dates) {
      // Any name other than the two voice ones ends up at requested_location_at, so a new key in
      // dates needs its own branch here.
      const auto& value = member == "voice_call_start_at" ? event.voice_call_start_at
                          : member == "voice_call_end_at" ? event.voice_call_end_at
                                                          : event.requested_location_at;
      EXPECT_EQ(value, std::optional(common::DateValue(when))) << member;
    }
  }
}

TEST_F(HandlersTest, VoiceStartOfARadioKnownOnlyByName) {
  auto& app = handlers();
  // No listed device has ID 0, so the radio can be found only through the sender's name, "Unit 8",
  // and the event must carry ID 8.
  raise(app, &TrbonetEventHandlers::client_notify_messages_changed,
        args_json("NotifyMessagesChanged", {{"ChangedObject", notify_json({{"DeviceID", 0}, {"Sender", "Unit 8"}})}}));
  const auto live = sink_.take_live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(device_event(live[0]).device->get<std::int64_t>("id"), 8);
  EXPECT_EQ(device_event(live[0]).event.event_time, common::DateValue(NOTE_DATE));
}

TEST_F(HandlersTest, VoiceEndQueriesTheLocationBeforeQueueing) {
  auto& app = handlers();
  // Stays empty if the query is never made, so the comparison with 0 below fails in that case too
  // instead of passing by accident.
  std::optional<size_t> queued_at_query;
  // Called from inside the handler, at the moment of the query. It sees 0 live events there, while
  // the count after the handler returns is 1, which proves the order.
  client_.on_query_location = [&](std::int64_t) { queued_at_query = sink_.live_count(); };
  raise(app, &TrbonetEventHandlers::client_notify_messages_changed,
        args_json("NotifyMessagesChanged", {{"ChangedObject", notify_json({{"AudioRecordID", "rec-1"}})}}));
  EXPECT_THAT(client_.location_queries(), ElementsAre(7));
  EXPECT_EQ(queued_at_query, 0u);
  EXPECT_EQ(sink_.live_count(), 1u);
  EXPECT_TRUE(log_.contains("NotifyMessage voice_event=end. Querying location for device_id: 7"));
}

TEST_F(HandlersTest, NotificationsThatAreNotVoiceOrOfUnknownRadiosQueueNothing) {
  auto& app = handlers();
  // A message of class 31 is dropped quietly. The check for warnings has to come before the second
  // message, which does log one.
  raise(app, &TrbonetEventHandlers::client_notify_messages_changed,
        args_json("NotifyMessagesChanged", {{"ChangedObject", notify_json({{"NotifyClass", 31}})}}));
  EXPECT_TRUE(log_.messages(log::Level::warning).empty());

  // Here neither the ID nor the name matches a listed device. The handler warns with the name and
  // must not query a location, even though the message is otherwise a voice start.
  raise(app, &TrbonetEventHandlers::client_notify_messages_changed,
        args_json("NotifyMessagesChanged", {{"ChangedObject", notify_json({{"DeviceID", 99}, {"Sender", "Ghost"}})}}));
  EXPECT_THAT(log_.messages(log::Level::warning),
              ElementsAre("NotifyMessage handler is not able to identify device by name Ghost"));
  EXPECT_TRUE((sink_.live_count() == 0));
  EXPECT_TRUE(client_.location_queries().empty());
}

TEST_F(HandlersTest, OnlyTheFirstFixOfAListedDeviceIsQueued) {
  auto& app = handlers();
  // Device 99 is not listed, so its fix is logged and passed over; 7 is queued and ends the
  // search. Device 8 is listed as well, but its fix comes after the first match and produces
  // neither an event nor a log line.
  raise(app, &TrbonetEventHandlers::client_device_location_changed,
        args_json("DeviceLocationChanged", {{"GPSData", J::array({gps_json(99), gps_json(7), gps_json(8)})}}));
  const auto live = sink_.take_live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(device_event(live[0]).device->get<std::int64_t>("id"), 7);
  const auto infos = log_.messages(log::Level::info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_THAT(infos[0], StartsWith("Cannot find device from gps_info"));
}

TEST_F(HandlersTest, LocationFlagsFollowTheSwitchTheRadiusAndTheUiState) {
  struct Case {
    bool manual_green;
    // When empty, the Radius stays as gps_json wrote it.
    std::optional<double> radius;
    int ui_state;
    bool gps_active, radio_online;
  };
  // The device state is 3 in every case, so the differences come from the other inputs. gps_active
  // is true if the switch is on or the radius is above zero: off with 0.0 gives false, off with
  // 12.5 gives true, on with 0.0 gives true. radio_online is true for UI states 1, 2 and 8 and
  // false for 4.
  const Case cases[] = {
      {false, 0.0, 1, false, true},      {false, 12.5, 2, true, true}, {false, std::nullopt, 8, false, true},
      {true, 0.0, 4, true, false},       {true, 12.5, 4, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.manual_green ? "on" : "off") + " ui " + std::to_string(c.ui_state));
    // The switch is fixed when handlers are built, so each case makes its own. Those of earlier
    // cases stay alive but are not raised again.
    auto& app = handlers({c.manual_green});
    client_.set_devices({vendor(device_json(7, "Unit 7", 3, c.ui_state))});
    J fix = gps_json(7);
    if (c.radius) fix["Radius"] = *c.radius;
    raise(app, &TrbonetEventHandlers::client_device_location_changed,
          args_json("DeviceLocationChanged", {{"GPSData", J::array({fix})}}));
    const auto live = sink_.take_live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(device_event(live[0]).event.gps_active, c.gps_active);
    EXPECT_EQ(device_event(live[0]).event.radio_online, c.radio_online);
  }
}

TEST_F(HandlersTest, HistoryFixesWithoutADateOrAListedDeviceAreSkipped) {
  auto& app = handlers();
  const J fixes1 = J::array({gps_json(7), without(gps_json(8), "InfoDate")});
  // Together with the first entry this makes five fixes. The undated one of device 8 and the one
  // of unlisted device 99 drop out, which leaves three events.
  const J fixes2 = J::array({gps_json(7, {{"InfoDate", date_json("2024-03-05T06:30:00.0000000")}}), gps_json(8), gps_json(99)});
  raise(app, &TrbonetEventHandlers::client_history_data_received,
        args_json("HistoryDataReceived", {{"HistoryList", J::array({history_entry(fixes1), history_entry(fixes2)})}}));
  const auto history = sink_.take_history();
  ASSERT_EQ(history.size(), 3u);
  // Events keep the order of the fixes: device 7 at 06:00, device 7 at 06:30, then device 8. The
  // second entry's key is still 06:00, so 06:30 can come only from the fix itself.
  EXPECT_EQ(device_event(history[1]).event.event_time, common::DateValue(FIX_DATE + 30min));
  EXPECT_TRUE((sink_.live_count() == 0));
  long skipped = 0;
  // A search anchored at position 0 is a prefix test; each match adds 1 to the count.
  for (const auto& m : log_.messages(log::Level::debug)) skipped += m.rfind("Cannot get date from history item, so skipping:", 0) == 0;
  EXPECT_EQ(skipped, 1);
  // Unlike the location handler, the history handler does not report an unlisted device at info
  // level.
  EXPECT_TRUE(log_.messages(log::Level::info).empty());
}

TEST_F(HandlersTest, DeviceListChangesKeepTheClientsListInStep) {
  auto& app = handlers();
  // The steps below build on each other: each starts from the list that the previous one left.
  const auto changed = [](int action, const J& device) {
    return args_json("DevicesChanged", {{"Action", change_action(action)}, {"ChangedObject", device}});
  };
  // Add only logs.
  raise(app, &TrbonetEventHandlers::client_devices_changed, changed(0, device_json(12, "Unit 12", 1, 1)));
  // Device 12 was announced but not added, so the three devices of the fixture are still the whole
  // list.
  EXPECT_EQ(client_.devices()->count(), 3u);
  EXPECT_TRUE(log_.contains("DevicesChanged. Action = Add"));
  EXPECT_TRUE(log_.contains("   DevicesChanged: Add "));

  // Remove takes the listed device with that ID out.
  raise(app, &TrbonetEventHandlers::client_devices_changed, changed(1, device_json(8, "Renamed", 1, 1)));
  // The removed object was called "Renamed" while the list had "Unit 8", so the match was made by
  // ID and not by name.
  EXPECT_FALSE(listed(8));
  EXPECT_EQ(client_.devices()->count(), 2u);

  // ItemChanged updates the listed device in place and queues the changed one.
  raise(app, &TrbonetEventHandlers::client_devices_changed, changed(2, device_json(7, "Unit 7b", 1, 1)));
  EXPECT_EQ(listed(7)->get("Name").as_text(), "Unit 7b");

  // Without a fix there is nothing to update by; a missing state counts as 0.
  raise(app, &TrbonetEventHandlers::client_devices_changed,
        changed(2, without(without(device_json(9, "Unit 9z", 3, 1), "GPSInfo"), "DeviceState")));
  // The listed device keeps its old name because the update was skipped, but the change still
  // yields an event, which is the second one checked below.
  EXPECT_EQ(listed(9)->get("Name").as_text(), "Unit 9");

  // One event for each of the two ItemChanged steps; Add and Remove contributed none.
  EXPECT_TRUE(sink_.live_count() == 2u);
  const auto live = sink_.take_live();
  EXPECT_EQ(device_event(live[0]).device->get<std::string>("name"), "Unit 7b");
  EXPECT_EQ(device_event(live[1]).event.radio_online, false);
  EXPECT_EQ(device_event(live[1]).event.gps_active, false);

  // MuchChanges reloads.
  client_.server_devices = {vendor(device_json(1, "Unit 1", 1, 1))};
  raise(app, &TrbonetEventHandlers::client_devices_changed, changed(3, device_json(7, "Unit 7", 1, 1)));
  // The fake counts its loads, so this shows that the handler asked for one reload rather than
  // editing the list from the object it was sent.
  EXPECT_EQ(client_.loads(), 1);
  EXPECT_TRUE(log_.contains("DevicesChanged: MuchChanges. Going to reload devices."));
  EXPECT_TRUE((sink_.live_count() == 0));
}

TEST_F(HandlersTest, StateChangesAreWrittenBackBeforeTheDeviceIsRead) {
  auto& app = handlers();
  const J infos = J::array({{{"$type", "DeviceStateInfo"}, {"HasGps", false}, {"State", enum_json("DeviceState", 0)}, {"DeviceId", 7}},
                            {{"$type", "DeviceStateInfo"}, {"HasGps", true}, {"State", enum_json("DeviceState", 3)}, {"DeviceId", 8}},
                            {{"$type", "DeviceStateInfo"}, {"HasGps", true}, {"State", enum_json("DeviceState", 1)}, {"DeviceId", 99}}});
  // Passes several changes in an Infos array, whereas the table test gives HasGps, State and
  // DeviceId directly in the arguments. The handler has to accept both forms.
  raise(app, &TrbonetEventHandlers::client_device_state_changed, args_json("DeviceStateChanged", {{"Infos", infos}}));

  EXPECT_EQ(listed(7)->get("DeviceState").as_enum().value, 0);
  EXPECT_EQ(listed(8)->get("DeviceState").as_enum().value, 3);
  const auto live = sink_.take_live();
  // Device 99 is not listed: it is logged and skipped without stopping the others.
  ASSERT_EQ(live.size(), 2u);
  // Device 7 was listed with state 3, so a record read before the write-back would still say 3
  // here. Device 8 goes the other way, from 0 to 3.
  EXPECT_EQ(device_event(live[0]).device->get<std::int64_t>("device_state"), 0);
  EXPECT_EQ(device_event(live[0]).event.radio_online, false);
  EXPECT_EQ(device_event(live[1]).device->get<std::int64_t>("device_state"), 3);
  EXPECT_EQ(device_event(live[1]).event.gps_active, true);
  EXPECT_TRUE(log_.contains("---> Did not find device for DeviceId: 99"));
}

TEST_F(HandlersTest, StatusChangesOfOtherNamesOrUnknownRadiosAreIgnored) {
  auto& app = handlers();
  // In turn: the right name in the wrong case, another name, no name, and a valid alarm from an
  // unlisted radio. The first shows that the name is matched with regard to case.
  for (const J& message : {status_json("alarm", 1), status_json("Emergency", 1), without(status_json("Alarm", 1), "StatusName"),
                           status_json("Alarm", 1, {{"DeviceID", 99}})}) {
    raise(app, &TrbonetEventHandlers::client_notify_change_status_messages_changed,
          args_json("NotifyChangeStatusMessagesChanged", {{"ChangedObject", message}}));
  }
  EXPECT_TRUE((sink_.live_count() == 0));
  // These messages count as ordinary input to be ignored, not as failures, so nothing may be
  // logged as an error.
  EXPECT_TRUE(log_.messages(log::Level::error).empty());
}

TEST_F(HandlersTest, WhichHandlersCatchTheirFailures) {
  struct Row {
    const char* name;
    Accessor handler;
    J args;
    // True if the exception must leave the handler, false if the handler must catch and log it.
    bool passes_through;
    const char* error;  // the caught failure's line
  };
  using A = TrbonetEventHandlers;
  const J null_device = {{"ChangedObject", nullptr}};
  // The same handler can appear on both sides. The status handler lets a failure to read the
  // message out but catches one from reading the listed device, here device 9 with its null
  // GPSInfo. DevicesChanged catches a failure for ItemChanged and lets it out for Add and Remove.
  // Moving a read into or out of a try block changes these rows.
  const Row rows[] = {
      {"notify message unreadable", &A::client_notify_messages_changed, args_json("NotifyMessagesChanged", null_device),
       false, "Failed to read notify message."},
      {"state change without a state", &A::client_device_state_changed,
       args_json("DeviceStateChanged", {{"HasGps", true}, {"DeviceId", 7}}), false, "Failed when handling DeviceStateChanged"},
      {"location without fixes", &A::client_device_location_changed, args_json("DeviceLocationChanged", {{"GPSData", nullptr}}),
       false, "Failed when handling DeviceLocationChange event."},
      {"status of an unreadable device", &A::client_notify_change_status_messages_changed,
       args_json("NotifyChangeStatusMessagesChanged", {{"ChangedObject", status_json("Alarm", 1, {{"DeviceID", 9}})}}), false,
       "Failure in NotifyChangeStatusMessage handler."},
      {"item changed unreadable", &A::client_devices_changed,
       args_json("DevicesChanged", {{"Action", change_action(2)}, {"ChangedObject", nullptr}}), false,
       "Failed in DevicesChanged"},
      {"status message unreadable", &A::client_notify_change_status_messages_changed,
       args_json("NotifyChangeStatusMessagesChanged", null_device), true, nullptr},
      {"history fix unreadable", &A::client_history_data_received,
       args_json("HistoryDataReceived", {{"HistoryList", J::array({history_entry(J::array({without(gps_json(7), "DeviceID")}))})}}),
       true, nullptr},
      {"added device unreadable", &A::client_devices_changed,
       args_json("DevicesChanged", {{"Action", change_action(0)}, {"ChangedObject", nullptr}}), true, nullptr},
      {"removed device unreadable", &A::client_devices_changed,
       args_json("DevicesChanged", {{"Action", change_action(1)}, {"ChangedObject", nullptr}}), true, nullptr},
      {"location answer that is no fix", &A::client_workflow_command_finished,
       args_json("WorkflowCommandFinished",
                 {{"Command", "location"}, {"Result", {{"$type", "WorkflowResult"}, {"Success", true}, {"Data", "nope"}}}}),
       true, nullptr},
  };
  auto& app = handlers();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows count errors exactly, so lines of the previous row must go first.
    log_.clear();
    if (row.passes_through) {
      EXPECT_ANY_THROW(raise(app, row.handler, row.args));
      EXPECT_TRUE(log_.messages(log::Level::error).empty());
    } else {
      EXPECT_NO_THROW(raise(app, row.handler, row.args));
      const auto errors = log_.messages(log::Level::error);
      ASSERT_EQ(errors.size(), 1u);
      // The newline is part of the check: the fixed text has to end there, with the details
      // starting on the next line.
      EXPECT_THAT(errors[0], StartsWith(std::string(row.error) + "\n"));
    }
    // Whether caught or not, a failure must not leave a half-filled event in the sink.
    EXPECT_TRUE((sink_.live_count() == 0));
    EXPECT_TRUE((sink_.history_count() == 0));
  }
}

TEST_F(HandlersTest, ConnectionChangesAndFinishedCommandsAreOnlyLogged) {
  auto& app = handlers();
  raise(app, &TrbonetEventHandlers::client_connection_changed,
        args_json("ConnectionChanged", {{"Status", 0}, {"Reason", "closed by the server"}}));
  ASSERT_EQ(log_.messages(log::Level::info).size(), 1u);
  EXPECT_THAT(log_.messages(log::Level::info)[0], StartsWith("ConnectionChanged. sender: Client, args: {"));
  EXPECT_THAT(log_.messages(log::Level::info)[0], HasSubstr("closed by the server"));

  raise(app, &TrbonetEventHandlers::client_workflow_command_finished,
        args_json("WorkflowCommandFinished",
                  {{"Command", "activity"}, {"Result", {{"$type", "WorkflowResult"}, {"Success", false}, {"Data", 42}}}}));
  // An unsuccessful result is warned about, yet its data is still logged, as the next check on 42
  // shows.
  ASSERT_EQ(log_.messages(log::Level::warning).size(), 1u);
  EXPECT_THAT(log_.messages(log::Level::warning)[0], StartsWith("query not successful.\n {"));
  EXPECT_TRUE(log_.contains("Command (activity) result.data: 42"));

  raise(app, &TrbonetEventHandlers::client_workflow_command_finished,
        args_json("WorkflowCommandFinished",
                  {{"Command", "location"}, {"Result", {{"$type", "WorkflowResult"}, {"Success", true}, {"Data", gps_json(7)}}}}));
  EXPECT_TRUE(log_.contains("Handling location result for: {"));
  // Even a successful location answer with a readable fix queues no event; it is logged and
  // nothing more.
  EXPECT_TRUE((sink_.live_count() == 0));
}

TEST_F(HandlersTest, EachHandlerTellsTheSinkOfItsSdkEventFirst) {
  const std::pair<Accessor, const char*> rows[] = {
      {&TrbonetEventHandlers::client_connection_changed, "ConnectionChanged"},
      {&TrbonetEventHandlers::client_device_location_changed, "DeviceLocationChanged"},
      {&TrbonetEventHandlers::client_devices_changed, "DevicesChanged"},
      {&TrbonetEventHandlers::client_history_data_received, "HistoryDataReceived"},
      {&TrbonetEventHandlers::client_notify_change_status_messages_changed, "NotifyChangeStatusMessagesChanged"},
      {&TrbonetEventHandlers::client_notify_messages_changed, "NotifyMessagesChanged"},
      {&TrbonetEventHandlers::client_device_state_changed, "DeviceStateChanged"},
      {&TrbonetEventHandlers::client_workflow_command_finished, "WorkflowCommandFinished"},
  };
  auto& app = handlers();
  std::vector<std::string> expected;
  for (const auto& [accessor, name] : rows) {
    // Arguments without members: most handlers fail on them, and the event still counts.
    try {
      raise(app, accessor, args_json(name, J::object()));
    } catch (...) {
    }
    // Added whether or not the handler threw, since the sink must be told in either case.
    expected.push_back(name);
  }
  // Most of these handlers fail on the empty arguments, so their names can be here only if the
  // sink is told before the arguments are read. Comparing the full list also catches a name that
  // is reported twice.
  EXPECT_EQ(sink_.sources(), expected);
}

TEST_F(HandlersTest, AttachingTwiceLeavesEachHandlerAttachedOnce) {
  TrbonetRadioSystem system(client_);
  system.attach(sink_, {});
  system.attach(sink_, {});
  const std::vector<std::string> events = {"ConnectionChanged", "DeviceLocationChanged", "DevicesChanged",
                                           "HistoryDataReceived", "NotifyChangeStatusMessagesChanged",
                                           "NotifyMessagesChanged", "DeviceStateChanged", "WorkflowCommandFinished"};
  for (const auto& e : events) EXPECT_EQ(client_.handlers(e).size(), 1u) << e;
  EXPECT_TRUE(client_.handlers("CommandFinished").empty());
  ASSERT_NE(system.handlers(), nullptr);
  // Compares pointers: the accessor must return the very handler that was subscribed. If it made a
  // new one on each call, a later removal could not find the old one.
  EXPECT_EQ(client_.handlers("DeviceLocationChanged")[0], system.handlers()->client_device_location_changed());

  std::vector<std::string> adds, removes;
  for (const auto& e : events) {
    adds.push_back("add " + e);
    removes.push_back("remove " + e);
  }
  // Each attach first removes all eight handlers and then adds them, even the first time, when
  // there is nothing to remove. Two attaches therefore give 32 entries: 8 removes, 8 adds, and the
  // same again.
  std::vector<std::string> once = removes;
  once.insert(once.end(), adds.begin(), adds.end());
  std::vector<std::string> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(client_.subscription_log(), twice);
  EXPECT_TRUE(log_.contains("Unregistering handlers for trbonet API."));
  EXPECT_TRUE(log_.contains("Registering handlers for trbonet API."));

  // Only the location accessor logs, and says when it makes its handler.
  long made = 0, calls = 0;
  for (const auto& m : log_.messages(log::Level::debug)) {
    made += m == "Registering new client_device_location_changed handler";
    calls += m == "inside client_device_location_changed property";
  }
  // The second attach has the same sink and settings, so it reuses the handlers instead of making
  // new ones.
  EXPECT_EQ(made, 1);
  // Each attach uses the accessor twice, once to remove and once to add, which makes four calls;
  // the pointer comparison above is the fifth.
  EXPECT_EQ(calls, 5);

  // Events raised through the client reach the sink once.
  client_.raise("DeviceLocationChanged", sdk::Value("Client"),
                vendor(args_json("DeviceLocationChanged", {{"GPSData", J::array({gps_json(7)})}})));
  EXPECT_EQ(sink_.live_count(), 1u);
  EXPECT_THAT(sink_.sources(), ElementsAre("DeviceLocationChanged"));
}

TEST_F(HandlersTest, DetachingRemovesOnlyTheHandlersOfThatSink) {
  TrbonetRadioSystem system(client_);
  RecordingSink other;
  system.detach(sink_);  // nothing attached yet
  // A detach without a previous attach logs its message but does not touch the client, unlike a
  // first attach, which does send removes.
  EXPECT_TRUE(client_.subscription_log().empty());
  EXPECT_TRUE(log_.contains("Unregistering handlers for trbonet API."));

  system.attach(sink_, {});
  // The handlers feed sink_, so asking to detach another sink must leave them subscribed.
  system.detach(other);
  EXPECT_EQ(client_.handlers("DevicesChanged").size(), 1u);
  system.detach(sink_);
  EXPECT_TRUE(client_.handlers("DevicesChanged").empty());
  EXPECT_TRUE(client_.handlers("DeviceLocationChanged").empty());
}

TEST_F(HandlersTest, AttachingAnotherSinkOrSwitchReplacesTheHandlers) {
  TrbonetRadioSystem system(client_);
  RecordingSink other;
  const J fix = args_json("DeviceLocationChanged", {{"GPSData", J::array({gps_json(7)})}});  // radius 0
  // With the switch on, a fix of radius 0 would give gps_active true. The false expected at the
  // end therefore shows that the second attach replaced the setting as well as the sink.
  system.attach(sink_, {true});
  system.attach(other, {false});
  EXPECT_EQ(client_.handlers("DeviceLocationChanged").size(), 1u);
  client_.raise("DeviceLocationChanged", sdk::Value("Client"), vendor(fix));
  EXPECT_EQ(sink_.live_count(), 0u);
  const auto live = other.take_live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].event.gps_active, false);
}

TEST_F(HandlersTest, TheDeviceListIsCopiedAsRecordsEvenWithAnUnreadableDevice) {
  TrbonetRadioSystem system(client_);
  FakeRadioSystemClient empty;
  // A client whose list was never set yields no result at all, which callers can tell apart from a
  // list with no devices in it.
  EXPECT_FALSE(TrbonetRadioSystem(empty).copy_devices());

  const auto devices = system.copy_devices();
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ((*devices)[0], parse_Device(*listed(7)));
  EXPECT_EQ((*devices)[1].get<std::string>("name"), "Unit 8");
  // Device 9's fix is null: only what identifies it is given.
  EXPECT_EQ((*devices)[2], (common::DeviceRecord{{"id", std::int64_t{9}}, {"radio_id", std::int64_t{1009}}}));
}

TEST_F(HandlersTest, HistoryRequestsGoToTheClientAsAwareTimes) {
  TrbonetRadioSystem system(client_);
  // The three arguments are the IDs, the start and the end. Either time may be left out, and the
  // client must see it as missing rather than as some default.
  system.get_history({7, 8}, t0_ - 2h, std::nullopt);
  system.get_history({9}, std::nullopt, t0_);
  const auto history = client_.history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_THAT(history[0].ids, ElementsAre(7, 8));
  EXPECT_EQ(history[0].start, t0_ - 2h);
  EXPECT_FALSE(history[0].has_end);
  EXPECT_THAT(history[1].ids, ElementsAre(9));
  EXPECT_EQ(history[1].start, std::nullopt);
  EXPECT_TRUE(history[1].has_end);
}

TEST_F(HandlersTest, HandlersRunWhileTheListIsReloadedAndTheHandlersAttachedAgain) {
  TrbonetRadioSystem system(client_);
  // Leaves out device 9, so the list shrinks to devices 7 and 8 at the first reload.
  client_.server_devices = {vendor(device_json(7, "Unit 7", 3, 1)), vendor(device_json(8, "Unit 8", 0, 4))};
  system.attach(sink_, {});
  const sdk::Value location = vendor(args_json("DeviceLocationChanged", {{"GPSData", J::array({gps_json(7)})}}));
  const sdk::Value reload = vendor(args_json("DevicesChanged", {{"Action", change_action(3)},
                                                                {"ChangedObject", device_json(7, "Unit 7", 3, 1)}}));
  const sdk::Value state =
      vendor(args_json("DeviceStateChanged", {{"HasGps", true}, {"State", enum_json("DeviceState", 1)}, {"DeviceId", 8}}));
  // Counts the producers still at work. Each lowers it once when done, which lets the attaching
  // loop below stop early.
  std::atomic<int> running{3};
  auto produce = [&](const char* event, const sdk::Value& args) {
    // An event raised between a detach and the following attach finds no handler and is lost, so
    // the number of events that arrive is not fixed.
    for (int i = 0; i < 500; ++i) client_.raise(event, sdk::Value("Client"), args);
    --running;
  };
  // The reloads call the handler itself: raised, most of them could fall between a detach and
  // the attach after it, which a busy machine lines up often enough to leave the test without
  // a reload.
  const auto reload_handlers = client_.handlers("DevicesChanged");
  // Has to come before the threads start: a failed ASSERT returns from the test, and destroying a
  // std::thread that has not been joined ends the process.
  ASSERT_EQ(reload_handlers.size(), 1u);
  std::thread a([&] { produce("DeviceLocationChanged", location); });
  std::thread b([&] { produce("DeviceStateChanged", state); });
  std::thread c([&] {
    for (int i = 0; i < 500; ++i) (*reload_handlers[0])(sdk::Value("Client"), reload);
    --running;
  });
  // The host thread attaches again, as after each reconnection, and copies the list for the
  // catch-up, while the events arrive.
  for (int i = 0; i < 200 && running > 0; ++i) {
    system.attach(sink_, {});
    // An EXPECT for the same reason: leaving the test here would skip the joins below.
    EXPECT_TRUE(system.copy_devices());
    std::this_thread::yield();
  }
  // The threads use locals of this test by reference, so all three must finish before it ends.
  // Joining also makes the sink's contents final before they are checked.
  a.join();
  b.join();
  c.join();

  // Every event handed over is a whole one of a listed device.
  const auto live = sink_.take_live();
  // Asks for some events, not for a number, because those raised while nothing was attached do not
  // arrive.
  EXPECT_GT(live.size(), 0u);
  for (const auto& e : live) {
    ASSERT_TRUE(e.device);
    const auto id = e.device->get<std::int64_t>("id");
    EXPECT_TRUE(id == 7 || id == 8);
  }
  EXPECT_GT(client_.loads(), 1);
  // The handlers log the failures they catch as errors, so an empty list here rules out failures
  // that would not show up as exceptions.
  EXPECT_TRUE(log_.messages(log::Level::error).empty());
}

}  // namespace
}  // namespace mra::trbonet
