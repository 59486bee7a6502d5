/*
 * Turns SDK events into radio events for the sink. An SDK event enters through a cached wrapper,
 * which tells the sink that it arrived and then calls the matching on_ method. The message,
 * history, state and location handlers parse the vendor object into a Record, ask the client for
 * the listed device, and pass that device's record with a filled RadioEvent to the sink. A state
 * or item change is written to the client's list first and the parsed record is then forgotten, so
 * that a later read shows the change. The connection and workflow handlers end in log lines.
 */
#include "trbonet/event_handlers.h"

#include <any>
#include <vector>

#include "common/clock.h"
#include "sdk/runtime/object.h"
#include "trbonet/assemblies.h"
#include "trbonet/errors.h"
#include "trbonet/readers.h"
#include "utils/object_dump.h"

namespace mra::trbonet {

namespace {

using common::DeviceRecord;
using common::Record;
using workers::RadioEvent;

// A record as one line of JSON for the debug log; times as their text.
std::string record_json(const Record& record) {
  // Bytes that are not valid UTF-8 are replaced instead of making the dump throw, so odd text in a
  // vendor message cannot end the handler that logs it.
  return common::to_json(common::RecordValue{record}).dump(-1, ' ', false, common::Json::error_handler_t::replace);
}

// Callers choose a fallback that fits the field: -1 for an id or a UI state, and 0 for the state
// bits, which then read as offline without GPS.
std::int64_t int_or(const Record& record, std::string_view key, std::int64_t fallback) {
  return record.get<std::int64_t>(key).value_or(fallback);
}

// The elements of a vendor collection; fails for anything that is not one.
std::vector<sdk::Value> items_of(const sdk::Value& collection) { return collection.as_list()->items(); }

// std::get throws std::bad_variant_access if the conversion yields something other than a bool.
bool truth(const sdk::Value& value) {
  return std::get<bool>(convert_value(Conversion::Boolean, value));
}

// Compares with the enumeration member itself, looked up by name, and not with the action's
// printed text.
bool is_action(const sdk::Value& action, std::string_view name) {
  return action == sdk::Value(sdk_bindings().ChangeAction->member(name));
}

// Sets just these two fields. The handlers add what their SDK event tells them and leave the rest
// at its default.
RadioEvent make_event(const char* action, common::DateValue event_time) {
  RadioEvent event;
  event.action = action;
  event.event_time = event_time;
  return event;
}

// The device state bits: 1 online, 2 GPS active.
void set_state_flags(RadioEvent& event, std::int64_t device_state) {
  // The bits are independent: 3 gives online with GPS, 1 online without GPS, and 2 GPS active on a
  // radio that is offline.
  event.radio_online = (device_state & 1) != 0;
  event.gps_active = (device_state & 2) != 0;
}

}  // namespace

// Attaches nothing; that waits for register_handlers(). The client and the sink are held by
// reference and the wrappers capture this, so all three must stay alive while handlers are
// attached.
TrbonetEventHandlers::TrbonetEventHandlers(RadioSystemClient& client, radio::RadioEventSink& sink,
                                           radio::EventHandlerSettings settings)
    : logger_(log::get("movraradioagent")), client_(client), sink_(sink), settings_(settings) {}

void TrbonetEventHandlers::register_handlers() {
  // On a first call nothing is attached yet, but the removal still runs and makes the eight cached
  // handlers, which the add calls below then reuse.
  unregister_handlers();
  logger_.info("Registering handlers for trbonet API.");
  client_.add_connectionChanged(client_connection_changed());
  client_.add_deviceLocationChanged(client_device_location_changed());
  client_.add_devicesChanged(client_devices_changed());
  client_.add_historyDataReceived(client_history_data_received());
  client_.add_notifyChangeStatusMessagesChanged(client_notify_change_status_messages_changed());
  client_.add_notifyMessagesChanged(client_notify_messages_changed());
  client_.add_deviceStateChanged(client_device_state_changed());
  client_.add_workflowCommandFinished(client_workflow_command_finished());
}

void TrbonetEventHandlers::unregister_handlers() {
  logger_.info("Unregistering handlers for trbonet API.");
  // The accessors used here must pair with the same events as in register_handlers(); a handler
  // added there and left out here would stay attached.
  client_.remove_connectionChanged(client_connection_changed());
  client_.remove_deviceLocationChanged(client_device_location_changed());
  client_.remove_devicesChanged(client_devices_changed());
  client_.remove_historyDataReceived(client_history_data_received());
  client_.remove_notifyChangeStatusMessagesChanged(client_notify_change_status_messages_changed());
  client_.remove_notifyMessagesChanged(client_notify_messages_changed());
  client_.remove_deviceStateChanged(client_device_state_changed());
  client_.remove_workflowCommandFinished(client_workflow_command_finished());
}

// Fills the slot, a reference to one of the cache members, on the first call and returns the same
// pointer afterwards. The wrapper keeps sdk_event as a bare pointer, so it must outlive the
// handler; the accessors pass string literals. The slot has no lock, which is why the accessors
// belong to one thread.
sdk::HandlerPtr TrbonetEventHandlers::cached(sdk::HandlerPtr& slot, const char* sdk_event,
                                             void (TrbonetEventHandlers::*handler)(const sdk::Value&,
                                                                                   const sdk::Value&)) {
  if (!slot) {
    slot = sdk::make_handler([this, handler, sdk_event](const sdk::Value& sender, const sdk::Value& args) {
      // Comes before the handler so that the sink hears of the event even when the handler throws
      // or finds nothing to queue.
      sink_.on_source_event(sdk_event);
      (this->*handler)(sender, args);
    });
  }
  return slot;
}

sdk::HandlerPtr TrbonetEventHandlers::client_connection_changed() {
  return cached(_client_connection_changed, "ConnectionChanged", &TrbonetEventHandlers::on_connection_changed);
}

sdk::HandlerPtr TrbonetEventHandlers::client_device_location_changed() {
  logger_.debug("inside client_device_location_changed property");
  // The slot must be tested before cached() fills it, so this line is logged once, when the
  // handler is made.
  if (!_client_device_location_changed) logger_.debug("Registering new client_device_location_changed handler");
  return cached(_client_device_location_changed, "DeviceLocationChanged", &TrbonetEventHandlers::on_device_location_changed);
}

sdk::HandlerPtr TrbonetEventHandlers::client_devices_changed() {
  return cached(_client_devices_changed, "DevicesChanged", &TrbonetEventHandlers::on_devices_changed);
}

sdk::HandlerPtr TrbonetEventHandlers::client_history_data_received() {
  return cached(_client_history_data_received, "HistoryDataReceived", &TrbonetEventHandlers::on_history_data_received);
}

sdk::HandlerPtr TrbonetEventHandlers::client_notify_change_status_messages_changed() {
  return cached(_client_notify_change_status_messages_changed, "NotifyChangeStatusMessagesChanged",
                &TrbonetEventHandlers::on_notify_change_status_messages_changed);
}

sdk::HandlerPtr TrbonetEventHandlers::client_notify_messages_changed() {
  return cached(_client_notify_messages_changed, "NotifyMessagesChanged", &TrbonetEventHandlers::on_notify_messages_changed);
}

sdk::HandlerPtr TrbonetEventHandlers::client_device_state_changed() {
  return cached(_client_device_state_changed, "DeviceStateChanged", &TrbonetEventHandlers::on_device_state_changed);
}

sdk::HandlerPtr TrbonetEventHandlers::client_workflow_command_finished() {
  return cached(_client_workflow_command_finished, "WorkflowCommandFinished", &TrbonetEventHandlers::on_workflow_command_finished);
}

// Voice calls. Catches every failure.
void TrbonetEventHandlers::on_notify_messages_changed(const sdk::Value&, const sdk::Value& args) {
  try {
    const Record message = parse_NotifyMessage(args.get("ChangedObject"));
    logger_.debug("NotifyMessage (parsed): {}", record_json(message));
    // A message without the is_voice flag counts as not voice and is dropped.
    if (!message.get<bool>("is_voice").value_or(false)) return;

    const std::string sender_name = message.get<std::string>("sender").value_or("unidentified");
    // The lookup gets both the id, -1 when the message has none, and the sender's name, so a call
    // can still be matched when one of them is missing.
    const auto found = client_.find_device(int_or(message, "device_id", -1), sdk::Value(sender_name));
    if (!found) {
      logger_.warning("NotifyMessage handler is not able to identify device by name {}", sender_name);
      return;
    }
    // The clock stands in only when the message has no date member. A member that is present but
    // holds no date leaves the event's time empty.
    const common::DateValue date =
        message.has("date") ? message.get_date("date").value_or(std::nullopt) : common::DateValue(common::clock().now());
    const DeviceRecord device = parsed_devices_.of(*found, client_.devices());

    // An absent voice_event equals neither text, so such a message queues nothing.
    const auto voice_event = message.get<std::string>("voice_event");
    if (voice_event == "start") {
      RadioEvent event = make_event(workers::RADIO_ACTION_VOICE_CALL_START, date);
      event.radio_online = true;
      event.voice_call_start_at = date;
      sink_.handle_update(device, event);
    } else if (voice_event == "end") {
      // The id is taken from the found device's record and not from the message, which may have
      // lacked it when the device was matched by name.
      const std::int64_t id = int_or(device, "id", -1);
      logger_.info("NotifyMessage voice_event=end. Querying location for device_id: {}", id);
      // The query goes out before the event is queued.
      client_.query_device_location(id);
      // The event is stamped with the clock because it records the location request; the message's
      // own date goes into the two fields below. If the query above throws, this event is never
      // made.
      RadioEvent event = make_event(workers::RADIO_ACTION_LOCATION_REQUESTED, common::clock().now());
      event.radio_online = true;
      event.voice_call_end_at = date;
      event.requested_location_at = date;
      sink_.handle_update(device, event);
    }
  } catch (...) {
    logger_.exception(std::current_exception(), "Failed to read notify message.");
  }
}

// Requested history. A failure goes back to the SDK's dispatch.
void TrbonetEventHandlers::on_history_data_received(const sdk::Value&, const sdk::Value& args) {
  // The data is nested: each history entry holds a list of fixes under Value. A throw stops the
  // remaining fixes, while those already given to the sink stay there.
  for (const auto& entry : items_of(args.get("HistoryList"))) {
    for (const auto& gps : items_of(entry.get("Value"))) {
      const Record fix = parse_GPSInfo(gps);
      logger_.debug("Handling history data. {}", record_json(fix));
      const auto found = client_.find_device(int_or(fix, "device_id", -1));
      if (!found) continue;
      const DeviceRecord device = parsed_devices_.of(*found, client_.devices());
      // Two levels can be empty: the record may have no such date field, or the field may hold no
      // date. Either way the fix is skipped, since a history event is placed by its own time.
      const auto info_date = fix.get_date("info_date");
      if (!info_date || !*info_date) {
        logger_.debug("Cannot get date from history item, so skipping: {}", fix.to_string());
        continue;
      }
      // Uses the time of the fix and not the clock, as the position belongs to the past.
      RadioEvent event = make_event(workers::RADIO_ACTION_HISTORY_DATA_RECEIVED, *info_date);
      event.gps_info = fix;
      event.radio_online = true;
      event.gps_active = true;
      sink_.handle_history_update(device, event);
    }
  }
}

// Changes of the device list. Only the item-changed step catches its failures.
void TrbonetEventHandlers::on_devices_changed(const sdk::Value&, const sdk::Value& args) {
  // The action is compared with each known member in turn; one that matches none is logged and
  // otherwise ignored.
  const sdk::Value action = args.get("Action");
  logger_.info("DevicesChanged. Action = {}", action.text());
  if (is_action(action, "Add")) {
    logger_.debug("   DevicesChanged: Add {}", parse_Device(args.get("ChangedObject")).to_string());
  } else if (is_action(action, "Remove")) {
    const sdk::Value changed = args.get("ChangedObject");
    // parse_Device runs whatever the log level, because it is an argument. An object it cannot
    // read therefore throws here, before the list is touched.
    logger_.debug("   DevicesChanged: Remove {}", parse_Device(changed).to_string());
    client_.remove_device(changed);
  } else if (is_action(action, "ItemChanged")) {
    devices_changed_item_changed(args.get("ChangedObject"));
  } else if (is_action(action, "MuchChanges")) {
    // The whole list is fetched again, so ChangedObject is not read in this case.
    logger_.info("DevicesChanged: MuchChanges. Going to reload devices.");
    client_.load_devices();
  }
}

void TrbonetEventHandlers::devices_changed_item_changed(const sdk::Value& changed_object) {
  try {
    const DeviceRecord changed = parse_Device(changed_object);
    logger_.debug("DevicesChanged - ItemChanged {}", changed.to_string());
    // The id for the list update comes from the nested gps_info record. Without it the list is
    // left as it is, but the event below is still sent.
    const auto gps_info = changed.get<Record>("gps_info");
    const auto gps_device_id = gps_info ? gps_info->get<std::int64_t>("device_id") : std::nullopt;
    if (gps_device_id) {
      // The client returns the stored object when it updated one. That object is forgotten, and
      // not changed_object, because the other handlers look up records by the object in the list.
      if (const auto stored = client_.update_listed_device(*gps_device_id, changed_object)) {
        parsed_devices_.forget(*stored);
      }
    }
    RadioEvent event = make_event(workers::RADIO_ACTION_DEVICE_CHANGED, common::clock().now());
    event.device = changed;
    // A record without device_state counts as 0, which marks the radio offline with GPS inactive.
    set_state_flags(event, int_or(changed, "device_state", 0));
    event.is_alarm = changed.get<bool>("is_alarm");
    // Passes the record parsed from the event itself, so no lookup in the list is needed and an
    // unlisted device is reported too.
    sink_.handle_update(changed, event);
  } catch (...) {
    logger_.exception(std::current_exception(), "Failed in DevicesChanged");
  }
}

// Device state changes. Catches every failure.
void TrbonetEventHandlers::on_device_state_changed(const sdk::Value&, const sdk::Value& args) {
  try {
    // The arguments come in two shapes: a list under Infos, or a single change held by the
    // arguments themselves. Both become a vector so that one loop serves them.
    const std::vector<Record> changes = args.has("Infos")
                                            ? parse_DeviceStateInfo_list(args.get("Infos"))
                                            : std::vector<Record>{parse_DeviceStateChanged(args)};
    for (const auto& change : changes) {
      logger_.info("DeviceStateChanged, args: {}", change.to_string());
      const std::int64_t id = int_or(change, "device_id", -1);
      const auto found = client_.find_device(id);
      if (!found) {
        logger_.debug("---> Did not find device for DeviceId: {}", id);
        // Skips just this change; the others in the batch are still handled.
        continue;
      }
      // Stays empty when the record has no native state or holds it as another kind of value. A
      // vendor value wrapping some other type makes any_cast throw, which ends the batch through
      // the catch below.
      std::optional<sdk::Value> native_state;
      if (const auto* vendor = common::value_if<common::VendorValue>(change.find("native_device_state"))) {
        native_state = std::any_cast<sdk::Value>(vendor->value());
      }
      // The write-back and the forget come before the device_state check, so the list holds the
      // new state even if the check then throws.
      client_.update_device(id, native_state);
      parsed_devices_.forget(*found);
      const auto device_state = change.get<std::int64_t>("device_state");
      // Caught below, outside the loop, so the changes after this one are not handled.
      if (!device_state) throw TrbonetError("The device state change has no device_state");
      RadioEvent event = make_event(workers::RADIO_ACTION_DEVICE_STATE_CHANGED, common::clock().now());
      event.device_state_change = change;
      set_state_flags(event, *device_state);
      // Read after the write-back, so that the record shows the new state.
      sink_.handle_update(parsed_devices_.of(*found, client_.devices()), event);
    }
  } catch (...) {
    logger_.exception(std::current_exception(), "Failed when handling DeviceStateChanged");
  }
}

// Position fixes: only the first fix whose device is listed is queued. Catches every failure.
void TrbonetEventHandlers::on_device_location_changed(const sdk::Value&, const sdk::Value& args) {
  try {
    for (const auto& gps : items_of(args.get("GPSData"))) {
      const Record fix = parse_GPSInfo(gps);
      // The level is asked first so that the records are turned into text only when the debug line
      // will be written.
      const bool debug = logger_.is_enabled_for(log::Level::debug);
      if (debug) logger_.debug("Handling DeviceLocationChanged for: {}", fix.to_string());
      const auto found = client_.find_device(int_or(fix, "device_id", -1));
      if (!found) {
        logger_.info("Cannot find device from gps_info {}", fix.to_string());
        continue;
      }
      const DeviceRecord device = parsed_devices_.of(*found, client_.devices());
      if (debug) logger_.debug("Found device: {}", device.to_string());
      RadioEvent event = make_event(workers::RADIO_ACTION_DEVICE_LOCATION_CHANGED, common::clock().now());
      event.gps_info = fix;
      // A missing radius reads as 0.0, and a zero radius means GPS inactive unless the setting
      // overrides it. With the setting off, radius 12.5 gives active and 0 gives inactive.
      event.gps_active = settings_.manual_location_is_green || fix.get<double>("radius").value_or(0.0) != 0.0;
      // The fix carries no online flag, so it is derived from the device's UI state: 1, 2 and 8
      // count as online, and a missing state becomes -1, which is offline.
      const std::int64_t ui_state = int_or(device, "ui_state", -1);
      event.radio_online = ui_state == 1 || ui_state == 2 || ui_state == 8;
      sink_.handle_update(device, event);
      // Given three fixes where the first device is unlisted, the second is queued and the third
      // is never read.
      return;
    }
  } catch (...) {
    logger_.exception(std::current_exception(), "Failed when handling DeviceLocationChange event.");
  }
}

// Alarm and inactivity status changes. Reading the message and its debug line let a failure
// through; the rest catches every failure.
void TrbonetEventHandlers::on_notify_change_status_messages_changed(const sdk::Value&, const sdk::Value& args) {
  const Record message = parse_NotifyChangeStatusMessage(args.get("ChangedObject"));
  logger_.debug("NotifyChangeStatusMessage (parsed): {}", record_json(message));
  try {
    const auto status_name = message.get<std::string>("status_name");
    // An absent status_name differs from both texts, so it returns here as well.
    if (status_name != "Alarm" && status_name != "Inactive") return;
    const auto found = client_.find_device(int_or(message, "device_id", -1));
    if (!found) return;

    RadioEvent event = make_event(workers::RADIO_ACTION_NOTIFY_CHANGE_STATUS_MESSAGE, common::clock().now());
    event.gps_info = message.get<Record>("gps_info");
    event.status_change = message;
    const auto action = message.get<std::int64_t>("action");
    // Has three outcomes: set, cleared, or empty for a missing or unknown action. When empty, the
    // event still goes out, with neither flag touched, and carries the message itself.
    std::optional<bool> decided;
    if (action == ACTION_SET) decided = true;
    if (action == ACTION_CLEAR) decided = false;
    if (decided) {
      // Setting "Inactive" takes the radio offline; clearing it brings it back.
      if (status_name == "Alarm") {
        event.is_alarm = *decided;
      } else {
        // The sense is inverted: "Inactive" with ACTION_SET gives decided = true and so
        // radio_online = false.
        event.radio_online = !*decided;
      }
    }
    sink_.handle_update(parsed_devices_.of(*found, client_.devices()), event);
  } catch (...) {
    logger_.exception(std::current_exception(), "Failure in NotifyChangeStatusMessage handler.");
  }
}

// Only logged: the monitor loop watches the connection itself. A failure goes back to the SDK.
void TrbonetEventHandlers::on_connection_changed(const sdk::Value& sender, const sdk::Value& args) {
  logger_.info("ConnectionChanged. sender: {}, args: {}", sender.text(), utils::_jsonify(args));
}

// Answers to location and activity queries, only logged. A failure goes back to the SDK.
void TrbonetEventHandlers::on_workflow_command_finished(const sdk::Value&, const sdk::Value& args) {
  const sdk::Value result = args.get("Result");
  // An unsuccessful result is warned about but does not end the handler; the command's data is
  // still read below.
  if (!truth(result.get("Success"))) logger_.warning("query not successful.\n {}", utils::_jsonify(result));
  const std::string command = text_of(args.get("Command"));
  if (command == "activity") logger_.debug("Command (activity) result.data: {}", text_of(result.get("Data")));
  if (command == "location") {
    // The parse serves the log line alone: nothing goes to the sink, and the device list is not
    // changed by the answer.
    const Record fix = parse_GPSInfo(result.get("Data"));
    logger_.debug("Handling location result for: {}", record_json(fix));
  }
}

}  // namespace mra::trbonet
