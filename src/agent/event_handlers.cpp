// The side of MovraRadioAgentApp that faces the radio system: the handlers of the SDK's
// events, which run on the SDK's event threads and hand their results on through the queues.
#include <any>
#include <vector>

#include <prometheus/counter.h>

#include "agent/movra_radio_agent_app.h"
#include "common/clock.h"
#include "sdk/runtime/object.h"
#include "trbonet/assemblies.h"
#include "trbonet/readers.h"
#include "utils/object_dump.h"

namespace mra::agent {

namespace {

using common::DeviceRecord;
using common::Record;
using workers::RadioEvent;

// A record as one line of JSON for the debug log; times as their text.
std::string record_json(const Record& record) {
  return common::to_json(common::RecordValue{record}).dump(-1, ' ', false, common::Json::error_handler_t::replace);
}

std::int64_t int_or(const Record& record, std::string_view key, std::int64_t fallback) {
  return record.get<std::int64_t>(key).value_or(fallback);
}

// The elements of a vendor collection; fails for anything that is not one.
std::vector<sdk::Value> items_of(const sdk::Value& collection) { return collection.as_list()->items(); }

bool truth(const sdk::Value& value) {
  return std::get<bool>(trbonet::convert_value(trbonet::Conversion::Boolean, value));
}

bool is_action(const sdk::Value& action, std::string_view name) {
  return action == sdk::Value(trbonet::sdk_bindings().ChangeAction->member(name));
}

RadioEvent make_event(const char* action, common::DateValue event_time) {
  RadioEvent event;
  event.action = action;
  event.event_time = event_time;
  return event;
}

// The device state bits: 1 online, 2 GPS active.
void set_state_flags(RadioEvent& event, std::int64_t device_state) {
  event.radio_online = (device_state & 1) != 0;
  event.gps_active = (device_state & 2) != 0;
}

}  // namespace

void MovraRadioAgentApp::handle_update(const DeviceRecord& device, const RadioEvent& event) {
  try {
    if (event_queue->put_nowait(SenderTask::device_event(device, event))) {
      event_queue_full_.accepted();
    } else {
      event_queue_full_.rejected("handle_update");
    }
  } catch (...) {
    logger.exception(std::current_exception(), "Unexpected error when queing device-event.");
  }
}

void MovraRadioAgentApp::handle_history_update(const DeviceRecord& device, const RadioEvent& event) {
  try {
    if (history_event_queue->put_nowait(SenderTask::device_event(device, event))) {
      history_queue_full_.accepted();
    } else {
      history_queue_full_.rejected("handle_history_update");
    }
  } catch (...) {
    logger.exception(std::current_exception(), "Unexpected error when queing device-event.");
  }
}

void MovraRadioAgentApp::register_trbonet_handlers() {
  unregister_trbonet_handlers();
  logger.info("Registering handlers for trbonet API.");
  tclient.add_connectionChanged(client_connection_changed());
  tclient.add_deviceLocationChanged(client_device_location_changed());
  tclient.add_devicesChanged(client_devices_changed());
  tclient.add_historyDataReceived(client_history_data_received());
  tclient.add_notifyChangeStatusMessagesChanged(client_notify_change_status_messages_changed());
  tclient.add_notifyMessagesChanged(client_notify_messages_changed());
  tclient.add_deviceStateChanged(client_device_state_changed());
  tclient.add_workflowCommandFinished(client_workflow_command_finished());
}

void MovraRadioAgentApp::unregister_trbonet_handlers() {
  logger.info("Unregistering handlers for trbonet API.");
  tclient.remove_connectionChanged(client_connection_changed());
  tclient.remove_deviceLocationChanged(client_device_location_changed());
  tclient.remove_devicesChanged(client_devices_changed());
  tclient.remove_historyDataReceived(client_history_data_received());
  tclient.remove_notifyChangeStatusMessagesChanged(client_notify_change_status_messages_changed());
  tclient.remove_notifyMessagesChanged(client_notify_messages_changed());
  tclient.remove_deviceStateChanged(client_device_state_changed());
  tclient.remove_workflowCommandFinished(client_workflow_command_finished());
}

sdk::HandlerPtr MovraRadioAgentApp::cached(sdk::HandlerPtr& slot, const char* sdk_event,
                                           void (MovraRadioAgentApp::*handler)(const sdk::Value&, const sdk::Value&)) {
  // The very object that was attached must be the one detached, so it is made once.
  if (!slot) {
    prometheus::Counter* handled = metrics_ != nullptr ? &metrics_->event_counter(sdk_event) : nullptr;
    slot = sdk::make_handler([this, handler, handled](const sdk::Value& sender, const sdk::Value& args) {
      if (handled != nullptr) handled->Increment();
      (this->*handler)(sender, args);
    });
  }
  return slot;
}

sdk::HandlerPtr MovraRadioAgentApp::client_connection_changed() {
  return cached(_client_connection_changed, "ConnectionChanged", &MovraRadioAgentApp::on_connection_changed);
}

sdk::HandlerPtr MovraRadioAgentApp::client_device_location_changed() {
  logger.debug("inside client_device_location_changed property");
  if (!_client_device_location_changed) logger.debug("Registering new client_device_location_changed handler");
  return cached(_client_device_location_changed, "DeviceLocationChanged", &MovraRadioAgentApp::on_device_location_changed);
}

sdk::HandlerPtr MovraRadioAgentApp::client_devices_changed() {
  return cached(_client_devices_changed, "DevicesChanged", &MovraRadioAgentApp::on_devices_changed);
}

sdk::HandlerPtr MovraRadioAgentApp::client_history_data_received() {
  return cached(_client_history_data_received, "HistoryDataReceived", &MovraRadioAgentApp::on_history_data_received);
}

sdk::HandlerPtr MovraRadioAgentApp::client_notify_change_status_messages_changed() {
  return cached(_client_notify_change_status_messages_changed, "NotifyChangeStatusMessagesChanged",
                &MovraRadioAgentApp::on_notify_change_status_messages_changed);
}

sdk::HandlerPtr MovraRadioAgentApp::client_notify_messages_changed() {
  return cached(_client_notify_messages_changed, "NotifyMessagesChanged", &MovraRadioAgentApp::on_notify_messages_changed);
}

sdk::HandlerPtr MovraRadioAgentApp::client_device_state_changed() {
  return cached(_client_device_state_changed, "DeviceStateChanged", &MovraRadioAgentApp::on_device_state_changed);
}

sdk::HandlerPtr MovraRadioAgentApp::client_workflow_command_finished() {
  return cached(_client_workflow_command_finished, "WorkflowCommandFinished", &MovraRadioAgentApp::on_workflow_command_finished);
}

// Voice calls. Catches every failure.
void MovraRadioAgentApp::on_notify_messages_changed(const sdk::Value&, const sdk::Value& args) {
  try {
    const Record message = trbonet::parse_NotifyMessage(args.get("ChangedObject"));
    logger.debug("NotifyMessage (parsed): {}", record_json(message));
    if (!message.get<bool>("is_voice").value_or(false)) return;

    const std::string sender_name = message.get<std::string>("sender").value_or("unidentified");
    const auto found = tclient.find_device(int_or(message, "device_id", -1), sdk::Value(sender_name));
    if (!found) {
      logger.warning("NotifyMessage handler is not able to identify device by name {}", sender_name);
      return;
    }
    const common::DateValue date =
        message.has("date") ? message.get_date("date").value_or(std::nullopt) : common::DateValue(common::clock().now());
    const DeviceRecord device = trbonet::parse_Device(*found);

    const auto voice_event = message.get<std::string>("voice_event");
    if (voice_event == "start") {
      RadioEvent event = make_event(workers::RADIO_ACTION_VOICE_CALL_START, date);
      event.radio_online = true;
      event.voice_call_start_at = date;
      handle_update(device, event);
    } else if (voice_event == "end") {
      const std::int64_t id = int_or(device, "id", -1);
      logger.info("NotifyMessage voice_event=end. Querying location for device_id: {}", id);
      // The query goes out before the event is queued.
      tclient.query_device_location(id);
      RadioEvent event = make_event(workers::RADIO_ACTION_LOCATION_REQUESTED, common::clock().now());
      event.radio_online = true;
      event.voice_call_end_at = date;
      event.requested_location_at = date;
      handle_update(device, event);
    }
  } catch (...) {
    logger.exception(std::current_exception(), "Failed to read notify message.");
  }
}

// Requested history. A failure goes back to the SDK's dispatch.
void MovraRadioAgentApp::on_history_data_received(const sdk::Value&, const sdk::Value& args) {
  for (const auto& entry : items_of(args.get("HistoryList"))) {
    for (const auto& gps : items_of(entry.get("Value"))) {
      const Record fix = trbonet::parse_GPSInfo(gps);
      logger.debug("Handling history data. {}", record_json(fix));
      const auto found = tclient.find_device(int_or(fix, "device_id", -1));
      if (!found) continue;
      const DeviceRecord device = trbonet::parse_Device(*found);
      const auto info_date = fix.get_date("info_date");
      if (!info_date || !*info_date) {
        logger.debug("Cannot get date from history item, so skipping: {}", fix.to_string());
        continue;
      }
      RadioEvent event = make_event(workers::RADIO_ACTION_HISTORY_DATA_RECEIVED, *info_date);
      event.gps_info = fix;
      event.radio_online = true;
      event.gps_active = true;
      handle_history_update(device, event);
    }
  }
}

// Changes of the device list. Only the item-changed step catches its failures.
void MovraRadioAgentApp::on_devices_changed(const sdk::Value&, const sdk::Value& args) {
  const sdk::Value action = args.get("Action");
  logger.info("DevicesChanged. Action = {}", action.text());
  if (is_action(action, "Add")) {
    logger.debug("   DevicesChanged: Add {}", trbonet::parse_Device(args.get("ChangedObject")).to_string());
  } else if (is_action(action, "Remove")) {
    const sdk::Value changed = args.get("ChangedObject");
    logger.debug("   DevicesChanged: Remove {}", trbonet::parse_Device(changed).to_string());
    std::lock_guard lock(tclient._devices_lock());
    const sdk::ListPtr devices = tclient.m_devices();
    if (!devices) throw AgentError("The radio-system client holds no device list");
    devices->remove(changed);
  } else if (is_action(action, "ItemChanged")) {
    devices_changed_item_changed(args.get("ChangedObject"));
  } else if (is_action(action, "MuchChanges")) {
    logger.info("DevicesChanged: MuchChanges. Going to reload devices.");
    tclient.load_devices();
  }
}

void MovraRadioAgentApp::devices_changed_item_changed(const sdk::Value& changed_object) {
  try {
    const DeviceRecord changed = trbonet::parse_Device(changed_object);
    logger.debug("DevicesChanged - ItemChanged {}", changed.to_string());
    const auto gps_info = changed.get<Record>("gps_info");
    const auto gps_device_id = gps_info ? gps_info->get<std::int64_t>("device_id") : std::nullopt;
    if (gps_device_id) {
      if (const auto stored = tclient.find_device(*gps_device_id)) {
        // Taken only after the lookup, which takes the lock itself.
        std::lock_guard lock(tclient._devices_lock());
        stored->as_object()->call("Update", {changed_object});
        tclient._device_updated(*stored);
      }
    }
    RadioEvent event = make_event(workers::RADIO_ACTION_DEVICE_CHANGED, common::clock().now());
    event.device = changed;
    set_state_flags(event, int_or(changed, "device_state", 0));
    event.is_alarm = changed.get<bool>("is_alarm");
    handle_update(changed, event);
  } catch (...) {
    logger.exception(std::current_exception(), "Failed in DevicesChanged");
  }
}

// Device state changes. Catches every failure.
void MovraRadioAgentApp::on_device_state_changed(const sdk::Value&, const sdk::Value& args) {
  try {
    const std::vector<Record> changes = args.has("Infos")
                                            ? trbonet::parse_DeviceStateInfo_list(args.get("Infos"))
                                            : std::vector<Record>{trbonet::parse_DeviceStateChanged(args)};
    for (const auto& change : changes) {
      logger.info("DeviceStateChanged, args: {}", change.to_string());
      const std::int64_t id = int_or(change, "device_id", -1);
      const auto found = tclient.find_device(id);
      if (!found) {
        logger.debug("---> Did not find device for DeviceId: {}", id);
        continue;
      }
      std::optional<sdk::Value> native_state;
      if (const auto* vendor = std::get_if<common::VendorValue>(change.find("native_device_state"))) {
        native_state = std::any_cast<sdk::Value>(vendor->value);
      }
      tclient.update_device(id, native_state);
      const auto device_state = change.get<std::int64_t>("device_state");
      if (!device_state) throw AgentError("The device state change has no device_state");
      RadioEvent event = make_event(workers::RADIO_ACTION_DEVICE_STATE_CHANGED, common::clock().now());
      event.device_state_change = change;
      set_state_flags(event, *device_state);
      // Read after the write-back, so that the record shows the new state.
      handle_update(trbonet::parse_Device(*found), event);
    }
  } catch (...) {
    logger.exception(std::current_exception(), "Failed when handling DeviceStateChanged");
  }
}

// Position fixes: only the first fix whose device is listed is queued. Catches every failure.
void MovraRadioAgentApp::on_device_location_changed(const sdk::Value&, const sdk::Value& args) {
  try {
    for (const auto& gps : items_of(args.get("GPSData"))) {
      const Record fix = trbonet::parse_GPSInfo(gps);
      logger.debug("Handling DeviceLocationChanged for: {}", fix.to_string());
      const auto found = tclient.find_device(int_or(fix, "device_id", -1));
      if (!found) {
        logger.info("Cannot find device from gps_info {}", fix.to_string());
        continue;
      }
      const DeviceRecord device = trbonet::parse_Device(*found);
      logger.debug("Found device: {}", device.to_string());
      RadioEvent event = make_event(workers::RADIO_ACTION_DEVICE_LOCATION_CHANGED, common::clock().now());
      event.gps_info = fix;
      event.gps_active = manual_location_is_green || fix.get<double>("radius").value_or(0.0) != 0.0;
      const std::int64_t ui_state = int_or(device, "ui_state", -1);
      event.radio_online = ui_state == 1 || ui_state == 2 || ui_state == 8;
      handle_update(device, event);
      return;
    }
  } catch (...) {
    logger.exception(std::current_exception(), "Failed when handling DeviceLocationChange event.");
  }
}

// Alarm and inactivity status changes. Reading the message and its debug line let a failure
// through; the rest catches every failure.
void MovraRadioAgentApp::on_notify_change_status_messages_changed(const sdk::Value&, const sdk::Value& args) {
  const Record message = trbonet::parse_NotifyChangeStatusMessage(args.get("ChangedObject"));
  logger.debug("NotifyChangeStatusMessage (parsed): {}", record_json(message));
  try {
    const auto status_name = message.get<std::string>("status_name");
    if (status_name != "Alarm" && status_name != "Inactive") return;
    const auto found = tclient.find_device(int_or(message, "device_id", -1));
    if (!found) return;

    RadioEvent event = make_event(workers::RADIO_ACTION_NOTIFY_CHANGE_STATUS_MESSAGE, common::clock().now());
    event.gps_info = message.get<Record>("gps_info");
    event.status_change = message;
    const auto action = message.get<std::int64_t>("action");
    std::optional<bool> decided;
    if (action == ACTION_SET) decided = true;
    if (action == ACTION_CLEAR) decided = false;
    if (decided) {
      // Setting "Inactive" takes the radio offline; clearing it brings it back.
      if (status_name == "Alarm") {
        event.is_alarm = *decided;
      } else {
        event.radio_online = !*decided;
      }
    }
    handle_update(trbonet::parse_Device(*found), event);
  } catch (...) {
    logger.exception(std::current_exception(), "Failure in NotifyChangeStatusMessage handler.");
  }
}

// Only logged: the monitor loop watches the connection itself. A failure goes back to the SDK.
void MovraRadioAgentApp::on_connection_changed(const sdk::Value& sender, const sdk::Value& args) {
  logger.info("ConnectionChanged. sender: {}, args: {}", sender.text(), utils::_jsonify(args));
}

// Answers to location and activity queries, only logged. A failure goes back to the SDK.
void MovraRadioAgentApp::on_workflow_command_finished(const sdk::Value&, const sdk::Value& args) {
  const sdk::Value result = args.get("Result");
  if (!truth(result.get("Success"))) logger.warning("query not successful.\n {}", utils::_jsonify(result));
  const std::string command = trbonet::text_of(args.get("Command"));
  if (command == "activity") logger.debug("Command (activity) result.data: {}", trbonet::text_of(result.get("Data")));
  if (command == "location") {
    const Record fix = trbonet::parse_GPSInfo(result.get("Data"));
    logger.debug("Handling location result for: {}", record_json(fix));
  }
}

}  // namespace mra::agent
