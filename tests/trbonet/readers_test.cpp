/*
 * Checks how the readers turn radio-system objects into Records. Each test writes an object as
 * wire JSON, v() converts it to an SDK value, a parse_ function reads it, and the test compares
 * the Record's members or expects a ReadError. The builders gps(), message(), device() and
 * status_change() supply a base object, and a test names just the members it cares about. Much of
 * the work lies in telling apart a member that is absent, one that is null and one that holds a
 * zero date, since the readers treat these differently.
 */
#include "trbonet/readers.h"

#include <gtest/gtest.h>

#include "sdk/runtime/object.h"
#include "test_objects.h"
#include "trbonet/errors.h"

namespace mra::trbonet {
namespace {

using common::make_utc;
using common::Record;
using J = sdk::wire::Json;

// Enums cross the wire as a type name with a number. The builders below give each kind of object
// its own ObjectType value, and the readers rely on it to recognise their input.
J object_type_json(int v) { return {{"$enum", "ObjectType"}, {"value", v}}; }
J severity(int v) { return {{"$enum", "SeverityLevel"}, {"value", v}}; }
// The text carries seven decimals of a second, the 100-nanosecond resolution of a .NET DateTime.
// The kind decides whether the time is taken as UTC or as local time.
J date(const char* text, const char* kind = "Unspecified") { return {{"$date", text}, {"kind", kind}}; }
// The smallest .NET DateTime, which stands for "not set". The readers give no date for it.
const J ZERO_DATE = date("0001-01-01T00:00:00.0000000");

J with(J base, const J& extra) {
  // A bare {} argument, as in message({}), arrives as null JSON, and update() would throw on that.
  // The merge is shallow: passing "Gps" replaces the whole base fix and keeps none of its members.
  // It can add or replace but not remove, which is why tests call erase() to drop a member.
  if (extra.is_object()) base.update(extra);
  return base;
}
// Leaves DeviceID to the caller, because a fix without one does not parse. MapEvents is present
// but empty.
J gps(const J& extra = J::object()) {
  return with({{"$type", "GPSInfo"}, {"ObjectType", object_type_json(2)}, {"MapEvents", J::array()}}, extra);
}
J message(const J& extra) {
  return with({{"$type", "NotifyMessage"}, {"ObjectType", object_type_json(3)}, {"DeviceID", 7},
               {"Date", date("2024-03-05T07:08:09.0000000", "Utc")}, {"NotifyClass", 1}, {"AudioRecordID", ""}},
              extra);
}
J device(const J& extra) {
  return with({{"$type", "Device"}, {"ObjectType", object_type_json(1)}, {"ID", 7}, {"Name", "Unit 7"},
               {"State", {{"$enum", "UIDeviceState"}, {"value", 1}}}, {"GPSInfo", gps({{"DeviceID", 7}, {"Longitude", 24.9}, {"Latitude", 60.1}})}},
              extra);
}
J status_change(const J& extra) {
  // Unlike in message(), a Gps is part of the base, because this reader requires one. Its InfoDate
  // is the zero date, which leaves room for the message's own date to be filled in.
  return with({{"$type", "NotifyChangeStatusMessage"}, {"ObjectType", object_type_json(4)}, {"Action", 1},
               {"Date", date("2024-03-05T07:08:09.0000000", "Utc")}, {"DeviceID", 7},
               {"Gps", gps({{"DeviceID", 7}, {"Longitude", 24.9}, {"Latitude", 60.1}, {"InfoDate", ZERO_DATE}})}, {"Severity", severity(3)}},
              extra);
}
sdk::Value v(const J& j) { return sdk::wire::from_wire(j); }

// Lists the names in the Record's own order, so comparing the result checks the order as well as
// which members are present.
std::vector<std::string> keys(const Record& r) {
  std::vector<std::string> out;
  for (const auto& [k, value] : r.members()) out.push_back(k);
  return out;
}

class ReadersTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::load_test_assemblies(); }
  // Local dates in these tests are read at UTC unless a test says otherwise.
  testing::TzOverride tz_{"Etc/UTC"};
};

TEST_F(ReadersTest, FixIsValidOnlyForARealDeviceAwayFromZeroZero) {
  struct Case {
    J members;
    bool valid;
  };
  // Validity takes a positive DeviceID and at least one coordinate that is not zero. Good
  // coordinates do not help device 0, while device 5 at longitude 0, latitude 10 is valid. The row
  // with 24 and 0 also shows that whole numbers are accepted as coordinates.
  const Case cases[] = {
      {{{"DeviceID", 0}, {"Longitude", 24.9}, {"Latitude", 60.1}}, false},
      {{{"DeviceID", 5}, {"Longitude", 0.0}, {"Latitude", 10.0}}, true},
      {{{"DeviceID", 5}, {"Longitude", 0.0}, {"Latitude", 0.0}}, false},
      {{{"DeviceID", 5}, {"Longitude", 24}, {"Latitude", 0}}, true},
      // Without a positive ID the coordinates are not needed.
      {{{"DeviceID", -3}}, false},
  };
  for (const auto& c : cases) {
    const Record r = parse_GPSInfo(v(gps(c.members)));
    EXPECT_EQ(r.get<bool>("is_valid"), c.valid) << c.members.dump();
  }
  // A positive DeviceID makes both coordinates mandatory, so a missing Latitude is an error and
  // not merely an invalid fix.
  EXPECT_THROW(parse_GPSInfo(v(gps({{"DeviceID", 5}, {"Longitude", 1.0}}))), ReadError);
  // DeviceID itself is mandatory, even when both coordinates are there.
  EXPECT_THROW(parse_GPSInfo(v(gps({{"Longitude", 1.0}, {"Latitude", 1.0}}))), ReadError);
}

TEST_F(ReadersTest, FixReadsEveryMemberInTableOrderWithTheComputedOneLast) {
  const Record r = parse_GPSInfo(v(gps({{"Radius", 12.5},
                                        {"Altitude", 120},
                                        {"InfoDate", date("2026-12-15T10:00:05.1200000", "Local")},
                                        {"GpsSource", 3},
                                        {"Locked", true},
                                        {"Name", nullptr},
                                        {"Direction", 90.5},
                                        {"Longitude", 24.95},
                                        {"Latitude", 60.18},
                                        {"DeviceID", 7},
                                        {"Rssi", -71},
                                        {"Speed", 3.0},
                                        {"MapEvents", J::array({{{"$type", "MapEvent"}, {"Severity", severity(2)}},
                                                                {{"$type", "MapEvent"}, {"Severity", severity(0)}}})}})));
  // Radius goes in first and comes out next to last, so the order does not follow the input.
  // InfoDateUtc was not sent, and its key is missing rather than empty.
  EXPECT_EQ(keys(r), (std::vector<std::string>{"altitude", "info_date", "gps_source", "locked", "name", "direction",
                                               "longitude", "latitude", "device_id", "rssi", "speed", "map_events",
                                               "radius", "is_valid"}));
  // Sent as the whole number 120 and read as a double.
  EXPECT_EQ(r.get<double>("altitude"), 120.0);
  // A local time, unchanged here because the fixture's zone is UTC. The fraction .1200000 becomes
  // 120000 microseconds.
  EXPECT_EQ(r.get<common::UtcTime>("info_date"), make_utc(2026, 12, 15, 10, 0, 5, 120000));
  EXPECT_EQ(r.get<std::int64_t>("gps_source"), 3);
  EXPECT_EQ(r.get<std::string>("name"), "None");  // a null text is never empty
  EXPECT_EQ(r.get<double>("rssi"), -71.0);
  const auto events = r.get<common::RecordList>("map_events");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].get<std::int64_t>("severity"), 2);
  EXPECT_EQ((*events)[1].get<std::int64_t>("severity"), 0);
}

TEST_F(ReadersTest, FixWithoutLocalDateTakesTheUtcOne) {
  const J utc = date("2021-03-04T05:06:07.8900000", "Utc");
  // The UTC date steps in both when InfoDate is zero and when it is not there at all. DeviceID 0
  // keeps coordinates out of the test, since they are needed only for a positive ID.
  for (const J& extra : {J{{"InfoDate", ZERO_DATE}, {"InfoDateUtc", utc}}, J{{"InfoDateUtc", utc}}}) {
    const Record r = parse_GPSInfo(v(gps(with({{"DeviceID", 0}}, extra))));
    EXPECT_EQ(r.get<common::UtcTime>("info_date"), make_utc(2021, 3, 4, 5, 6, 7, 890000)) << extra.dump();
    EXPECT_EQ(r.get<common::UtcTime>("info_date_utc"), make_utc(2021, 3, 4, 5, 6, 7, 890000));
  }
  // Both zero: info_date stays present without a date.
  const Record both = parse_GPSInfo(v(gps({{"DeviceID", 0}, {"InfoDate", ZERO_DATE}, {"InfoDateUtc", ZERO_DATE}})));
  // Three outcomes have to stay distinct: a date, a key without a value when both dates are zero,
  // and no key at all when neither member was sent.
  EXPECT_TRUE(both.has("info_date"));
  EXPECT_FALSE(both.has_value("info_date"));
  EXPECT_FALSE(parse_GPSInfo(v(gps({{"DeviceID", 0}}))).has("info_date"));
}

TEST_F(ReadersTest, DefaultedIntegersAndFailingConversions) {
  // An unreadable GpsSource falls back to 0 instead of failing the whole fix.
  EXPECT_EQ(parse_GPSInfo(v(gps({{"DeviceID", 0}, {"GpsSource", "abc"}}))).get<std::int64_t>("gps_source"), 0);
  const Record d = parse_Device(v(device({{"State", {{"$type", "Odd"}}}})));
  // A State that cannot be read as a number falls back to 2, in both members derived from it. A
  // State that is missing altogether is an error, as a later test shows.
  EXPECT_EQ(d.get<std::int64_t>("state"), 2);
  EXPECT_EQ(d.get<std::int64_t>("ui_state"), 2);

  // Each entry breaks one member that has no fallback. The two bad longitudes use DeviceID 5,
  // because coordinates are read only for a positive ID; the entries about map events and dates
  // use 0, so that missing coordinates cannot be the cause of the error. The last one is a date
  // object whose month is 13.
  const J failing[] = {
      gps({{"DeviceID", 5}, {"Longitude", "east"}, {"Latitude", 1.0}}),
      gps({{"DeviceID", 5}, {"Longitude", nullptr}, {"Latitude", 1.0}}),
      gps({{"DeviceID", "five"}}),
      gps({{"DeviceID", 0}, {"MapEvents", nullptr}}),
      gps({{"DeviceID", 0}, {"MapEvents", J::array({{{"$type", "MapEvent"}}})}}),
      gps({{"DeviceID", 0}, {"InfoDate", "yesterday"}}),
      gps({{"DeviceID", 0}, {"InfoDate", {{"$type", "Fake"}, {"Year", 2020}, {"Month", 13}, {"Day", 1},
                                          {"Hour", 0}, {"Minute", 0}, {"Second", 0}, {"Millisecond", 0}}}}),
  };
  for (const auto& j : failing) EXPECT_THROW(parse_GPSInfo(v(j)), ReadError) << j.dump();
}

TEST_F(ReadersTest, NullOrForeignObjectsGiveNoRecordAndTheReadersFail) {
  // Null, an object of another type, a GPSInfo without its ObjectType member, and a plain number.
  // The third shows that the type name alone is not enough.
  const sdk::Value foreign[] = {sdk::Value(), v(device({})), v({{"$type", "GPSInfo"}, {"DeviceID", 1}}), 5};
  for (const auto& o : foreign) {
    // parse_object reports a mismatch by returning no record, and the readers built for one type
    // turn that into a ReadError. parse_ConnectionArgs is the exception: it passes the empty
    // result on to its caller.
    EXPECT_FALSE(parse_object(o, object_type("GPSInfo"), GPS_INFO_TABLE)) << o.type_name();
    EXPECT_THROW(parse_GPSInfo(o), ReadError);
    EXPECT_THROW(parse_NotifyMessage(o), ReadError);
    EXPECT_THROW(parse_NotifyChangeStatusMessage(o), ReadError);
    EXPECT_FALSE(parse_ConnectionArgs(o));
  }
  EXPECT_THROW(parse_Device(sdk::Value()), ReadError);
  EXPECT_THROW(parse_Device(v(device({{"GPSInfo", nullptr}}))), ReadError);
  J no_state = device({});
  no_state.erase("State");
  EXPECT_THROW(parse_Device(v(no_state)), ReadError);
}

TEST_F(ReadersTest, VoiceMessagesStartOrEnd) {
  struct Case {
    J notify_class;
    J audio;
    std::optional<std::string> voice_event;
  };
  // Class 32 marks a voice call, and AudioRecordID then tells its start from its end. For any
  // other class, such as 31, no voice_event is set, which get() reports as nullopt.
  const Case cases[] = {
      {32, "", "start"},
      {32, "rec-1", "end"},
      {32, nullptr, "end"},  // a null audio record reads "None", so the call has ended
      {"32", "", "start"},   // System.Convert.ToInt32 takes the text too
      {31, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const Record r = parse_NotifyMessage(v(message({{"NotifyClass", c.notify_class}, {"AudioRecordID", c.audio}})));
    EXPECT_EQ(r.get<std::string>("voice_event"), c.voice_event) << c.notify_class << " " << c.audio;
  }
  J no_class = message({});
  // NotifyClass is required in any message, while AudioRecordID is shown here to be required once
  // the class is 32.
  no_class.erase("NotifyClass");
  EXPECT_THROW(parse_NotifyMessage(v(no_class)), ReadError);
  J voice_without_record = message({{"NotifyClass", 32}});
  voice_without_record.erase("AudioRecordID");
  EXPECT_THROW(parse_NotifyMessage(v(voice_without_record)), ReadError);
}

TEST_F(ReadersTest, MessageFixTakesTheMessageDateAndDevice) {
  const Record r = parse_NotifyMessage(
      v(message({{"Gps", gps({{"DeviceID", 99}, {"Longitude", 1.0}, {"Latitude", 2.0}, {"InfoDate", ZERO_DATE}})}})));
  const auto fix = r.get<Record>("gps_info");
  ASSERT_TRUE(fix);
  // The fix had the zero date and device 99; the message's date and device 7 take their place.
  EXPECT_EQ(fix->get<common::UtcTime>("info_date"), make_utc(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(fix->get<std::int64_t>("device_id"), 7);
  EXPECT_EQ(fix->get<bool>("is_valid"), true);  // as read for device 99

  const Record dated = parse_NotifyMessage(
      v(message({{"Gps", gps({{"DeviceID", 0}, {"InfoDate", date("2024-01-01T00:00:00.0000000", "Utc")}})}})));
  // A fix with a date of its own keeps it: January 1 stays, although the message is from March 5.
  EXPECT_EQ(dated.get<Record>("gps_info")->get<common::UtcTime>("info_date"), make_utc(2024, 1, 1));
  // Validity follows the fix's own DeviceID 0, not the message's 7.
  EXPECT_EQ(dated.get<Record>("gps_info")->get<bool>("is_valid"), false);

  const Record bare = parse_NotifyMessage(v(message({})));
  // Without a Gps member the fix is made from the message alone, so it holds a date and a device
  // but no is_valid. A caller must allow for that key being absent.
  EXPECT_EQ(keys(*bare.get<Record>("gps_info")), (std::vector<std::string>{"info_date", "device_id"}));

  // A null Gps is not the same as an absent one: it is an error.
  EXPECT_THROW(parse_NotifyMessage(v(message({{"Gps", nullptr}}))), ReadError);
  J undated = message({});
  undated.erase("Date");
  EXPECT_THROW(parse_NotifyMessage(v(undated)), ReadError);
}

TEST_F(ReadersTest, SeverityGivesAlarmFromWarnUp) {
  // The line runs between 1 and 2, and both kinds of message must draw it at the same place. The
  // severity number itself is kept beside the flag.
  const std::pair<int, bool> cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
  for (auto [level, alarm] : cases) {
    const Record m = parse_NotifyMessage(v(message({{"Severity", severity(level)}})));
    EXPECT_EQ(m.get<bool>("is_alarm"), alarm) << level;
    EXPECT_EQ(m.get<std::int64_t>("severity"), level);
    const Record s = parse_NotifyChangeStatusMessage(v(status_change({{"Severity", severity(level)}})));
    EXPECT_EQ(s.get<bool>("is_alarm"), alarm) << level;
  }
}

TEST_F(ReadersTest, DeviceRecord) {
  const Record d = parse_Device(v(device({{"DeviceState", {{"$enum", "DeviceState"}, {"value", 3}}},
                                          {"IsAlarm", false},
                                          {"RadioID", 1007},
                                          {"HasGPS", true}})));
  // The State member is read twice, as state in table order and as ui_state at the end.
  // DeviceState is a separate member with its own value, here 3 against State's 1.
  EXPECT_EQ(keys(d), (std::vector<std::string>{"id", "name", "device_state", "gps_info", "is_alarm", "radio_id",
                                               "state", "has_gps", "ui_state"}));
  EXPECT_EQ(d.get<std::int64_t>("device_state"), 3);
  EXPECT_EQ(d.get<std::int64_t>("state"), 1);
  EXPECT_EQ(d.get<std::int64_t>("ui_state"), 1);
  EXPECT_EQ(d.get<Record>("gps_info")->get<std::int64_t>("device_id"), 7);
}

TEST_F(ReadersTest, StatusChangeFixTakesTheMessageDate) {
  const Record s = parse_NotifyChangeStatusMessage(v(status_change({})));
  // The base fix has the zero date, so the message's date is used, as for a NotifyMessage.
  EXPECT_EQ(s.get<Record>("gps_info")->get<common::UtcTime>("info_date"), make_utc(2024, 3, 5, 7, 8, 9));
  EXPECT_EQ(s.get<std::int64_t>("action"), 1);

  // Stricter than parse_NotifyMessage: here an absent Gps is an error too, and no fix is made up
  // from the message.
  EXPECT_THROW(parse_NotifyChangeStatusMessage(v(status_change({{"Gps", nullptr}}))), ReadError);
  J no_gps = status_change({});
  no_gps.erase("Gps");
  EXPECT_THROW(parse_NotifyChangeStatusMessage(v(no_gps)), ReadError);
  // A fix without any date member lacks what the message needs.
  EXPECT_THROW(parse_NotifyChangeStatusMessage(v(status_change({{"Gps", gps({{"DeviceID", 0}})}}))), ReadError);
}

TEST_F(ReadersTest, DeviceStateChangesKeepTheVendorState) {
  const J state = {{"$enum", "DeviceState"}, {"value", 3}};
  const Record direct = parse_DeviceStateChanged(
      v({{"$type", "DeviceStateChangedEventArgs"}, {"HasGps", true}, {"State", state}, {"DeviceId", 7}}));
  // State yields two members: the number as device_state and, last, the untouched SDK value as
  // native_device_state.
  EXPECT_EQ(keys(direct), (std::vector<std::string>{"has_gps", "device_state", "device_id", "native_device_state"}));
  EXPECT_EQ(direct.get<std::int64_t>("device_state"), 3);
  const auto native = direct.get<common::VendorValue>("native_device_state");
  ASSERT_TRUE(native);
  EXPECT_EQ(native->text(), "Active, GpsActive");
  // any_cast needs the exact stored type, so this also pins down that an sdk::Value is kept and
  // not just its number or text.
  EXPECT_EQ(std::any_cast<sdk::Value>(native->value()), v(state));

  const auto list = parse_DeviceStateInfo_list(
      v(J::array({{{"$type", "DeviceStateInfo"}, {"DeviceId", 1}, {"State", state}},
                  {{"$type", "DeviceStateInfo"}, {"DeviceId", 2}, {"HasGps", false}}})));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].get<std::int64_t>("device_id"), 1);
  // An entry without State is still read; it just has no device_state, and no native value either.
  EXPECT_EQ(keys(list[1]), (std::vector<std::string>{"has_gps", "device_id"}));
  EXPECT_THROW(parse_DeviceStateInfo_list(sdk::Value()), ReadError);
}

TEST_F(ReadersTest, ConnectionArgsNeedBothMembers) {
  const J args = {{"$type", "ConnectionArgs"}, {"ObjectType", object_type_json(5)}, {"Reason", "closed by the server"},
                  {"Status", 0}};
  const auto r = parse_ConnectionArgs(v(args));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get<std::string>("reason"), "closed by the server");
  EXPECT_EQ(r->get<std::int64_t>("status"), 0);
  J no_reason = args;
  no_reason.erase("Reason");
  // An object of the wrong type gives an empty result, but real ConnectionArgs lacking a member
  // are an error. Only Reason is tried here.
  EXPECT_THROW(parse_ConnectionArgs(v(no_reason)), ReadError);
}

TEST_F(ReadersTest, AlarmFixesPairLocalKeyWithFix) {
  // Replaces the fixture's zone for this test. The sign in Etc names is reversed, so GMT-2 is two
  // hours ahead of UTC and the local key 12:00 must come out as 10:00 UTC.
  testing::TzOverride tz("Etc/GMT-2");
  const auto pairs = parse_AlarmsGpsInfos(v(J::array(
      {{{"$type", "Entry"}, {"Key", date("2024-03-05T12:00:00.0000000", "Local")}, {"Value", gps({{"DeviceID", 0}})}},
       {{"$type", "Entry"}, {"Key", ZERO_DATE}, {"Value", gps({{"DeviceID", 3}, {"Longitude", 1}, {"Latitude", 1}})}}})));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, make_utc(2024, 3, 5, 10));
  EXPECT_EQ(pairs[0].second.get<bool>("is_valid"), false);
  // A zero key loses its date, but the pair stays in the list with its fix.
  EXPECT_EQ(pairs[1].first, std::nullopt);
  EXPECT_EQ(pairs[1].second.get<std::int64_t>("device_id"), 3);
  EXPECT_THROW(parse_AlarmsGpsInfos(v(J::array({{{"$type", "Entry"}, {"Key", ZERO_DATE}}}))), ReadError);
}

TEST_F(ReadersTest, TextFormOfValues) {
  // Null has a text of its own, so a null member can be mistaken for real text but not for an
  // empty one. The voice message test depends on this.
  EXPECT_EQ(text_of(sdk::Value()), "None");
  // A double keeps its decimal, so 3.0 and the integer 3 have different texts.
  EXPECT_EQ(text_of(3.0), "3.0");
  EXPECT_EQ(text_of(12), "12");
  EXPECT_EQ(text_of(true), "True");
  EXPECT_EQ(text_of("x"), "x");
}

}  // namespace
}  // namespace mra::trbonet
