#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records.h"
#include "sdk/runtime/value.h"

// Readers that turn the SDK's vendor objects into plain records, at once, on the thread that
// received them. They keep no state and take no lock.
namespace mra::trbonet {

// How one vendor member becomes a record member.
enum class Conversion {
  Real,        // double
  Integer,     // int64; an enumeration value gives its number
  Boolean,     // the value's truth: null, false, 0 and "" are false
  Text,        // the value's text form; null reads "None", never empty
  LocalDate,   // from_clr_date in the machine's zone: a UtcTime, or NoValue for no date
  UtcDate,     // naive_utc_from_clr_date
  IntegerOr0,  // Integer, or 0 when the value cannot be converted
  IntegerOr2,  // Integer, or 2 when the value cannot be converted
  Alarm,       // Integer greater than 1 (SeverityLevel Warn and Alarm)
  Voice,       // System.Convert.ToInt32 equals 32
  AsIs,        // the vendor value itself, in a VendorValue, to be handed back to the SDK
  Fix,         // a nested GpsInfoRecord read by parse_GPSInfo
  MapEvents,   // a RecordList of MapEventRecord, one per element, in order
};

// One row of a reader's table: (record member, vendor member, conversion). A row without a
// presence test reads its member even when absent, which then fails the read.
struct Row {
  std::string_view member;
  std::string_view vendor;
  Conversion conversion;
  bool presence_test = true;
};
using Table = std::span<const Row>;

// The readers' tables.
extern const std::vector<Row> GPS_INFO_TABLE;
extern const std::vector<Row> NOTIFY_MESSAGE_TABLE;
extern const std::vector<Row> DEVICE_TABLE;
extern const std::vector<Row> STATUS_CHANGE_TABLE;
extern const std::vector<Row> DEVICE_STATE_CHANGE_TABLE;
extern const std::vector<Row> CONNECTION_ARGS_TABLE;
extern const std::vector<Row> MAP_EVENT_TABLE;

// One value through one conversion; throws ReadError when it cannot be converted.
common::RecordValue convert_value(Conversion conversion, const sdk::Value& value);

// The text form used by the text conversion ("None" for null, a real as 3.0).
std::string text_of(const sdk::Value& value);

// The ObjectType member of that name ("GPSInfo", "Device", ...); throws ReadError when the
// NS.Shared enumeration is not loaded or lacks the name.
sdk::EnumValue object_type(std::string_view name);

// Reads `object` by `table`. With the kind test on, gives nullopt when the object has no
// ObjectType member or another one (a null object has none). Rows whose vendor member is
// absent are skipped; a conversion that fails fails the read (ReadError), except the two
// defaulted integers.
std::optional<common::Record> parse_object(const sdk::Value& object, const sdk::EnumValue& kind, Table table,
                                           bool kind_test = true);

// The readers. Each throws ReadError for a null object or one of another kind, a failed
// conversion, or a member its post-processing needs that is absent.
common::GpsInfoRecord parse_GPSInfo(const sdk::Value& gps_info);
common::NotifyMessageRecord parse_NotifyMessage(const sdk::Value& message);
common::DeviceRecord parse_Device(const sdk::Value& device);
common::StatusChangeRecord parse_NotifyChangeStatusMessage(const sdk::Value& message);
// Without a kind test: the arguments of DeviceStateChanged, or one DeviceStateInfo.
common::DeviceStateChangeRecord parse_DeviceStateChanged(const sdk::Value& args);
// The Infos list of DeviceStateChanged's arguments, in order.
std::vector<common::DeviceStateChangeRecord> parse_DeviceStateInfo_list(const sdk::Value& infos);
// nullopt for a null object or one of another kind.
std::optional<common::ConnectionArgsRecord> parse_ConnectionArgs(const sdk::Value& args);
// Entries with Key (a date) and Value (a GPSInfo): (local date of Key, parse_GPSInfo of Value).
std::vector<std::pair<common::DateValue, common::GpsInfoRecord>> parse_AlarmsGpsInfos(const sdk::Value& entries);

}  // namespace mra::trbonet
