#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sdk/runtime/event.h"
#include "sdk/runtime/object.h"
#include "sdk/runtime/value.h"
#include "trbonet/clr_date.h"

namespace mra::trbonet {

// What the event handlers and TrbonetRadioSystem use of the dispatch server's client, in the
// SDK's own values; Trbonet is the real one, tests of the handlers use a fake. Nothing above
// this folder sees it: the agent works with radio::RadioSystem.
//
// The device list, its lock and its index stay inside the implementation: every operation
// below that touches the list takes the lock itself, so callers hold none of the client's locks
// and cannot get the lock order (_history_lock before _devices_lock) wrong.
class RadioSystemClient {
 public:
  virtual ~RadioSystemClient() = default;

  // Connects with the "trbonet" settings it was built with; true when connected afterwards.
  virtual bool connect() = 0;
  virtual void disconnect() = 0;
  virtual bool is_connected() = 0;
  // Replaces the device list with the server's.
  virtual void load_devices() = 0;
  // The held device list, or null before the first load.
  virtual sdk::ListPtr devices() = 0;
  // A copy of the held device list taken under _devices_lock, or nullopt before the first load.
  virtual std::optional<std::vector<sdk::Value>> copy_devices() = 0;
  // The first listed device with that ID, else the first with that name; nullopt otherwise.
  virtual std::optional<sdk::Value> find_device(std::optional<std::int64_t> id,
                                                std::optional<sdk::Value> name = std::nullopt) = 0;
  // The first listed device whose Name in text form equals `name` in text form.
  virtual std::optional<sdk::Value> find_device_by_name(const sdk::Value& name) = 0;
  // Stores the vendor state value in the listed device's DeviceState (nothing without a state
  // or for an unlisted ID).
  virtual void update_device(std::int64_t device_id, std::optional<sdk::Value> device_state) = 0;
  // Asks for history; fixes come through HistoryDataReceived. Start defaults to a day ago,
  // end to now. Throws ValueError for a naive time before anything is sent.
  virtual void get_history(const std::vector<std::int64_t>& ids, std::optional<TimeArg> start,
                           std::optional<TimeArg> end) = 0;
  // The SDK's fixes at that moment (default now).
  virtual sdk::Value get_history_at_moment(std::optional<TimeArg> moment) = 0;
  virtual void query_device_location(std::int64_t id) = 0;
  virtual void query_device_activity(std::int64_t id) = 0;

  // Removes `device` from the held list (the SDK list's Remove: the first item equal to it).
  // Throws TrbonetError before the first load.
  virtual void remove_device(const sdk::Value& device) = 0;
  // Updates the first listed device with that ID in place from `changed` (the SDK Device's
  // Update), looking it up and updating it under one hold of the list's lock, so that no reload
  // or removal can come between; later lookups see a changed ID or Name. The updated device, or
  // nullopt when none has that ID.
  virtual std::optional<sdk::Value> update_listed_device(std::int64_t id, const sdk::Value& changed) = 0;

  // Subscriptions to the Client's events. A remove of a handler that is not attached does
  // nothing; handlers are matched by identity.
  virtual void add_deviceLocationChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void remove_deviceLocationChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void add_deviceStateChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void remove_deviceStateChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void add_devicesChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void remove_devicesChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void add_notifyMessagesChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void remove_notifyMessagesChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void add_notifyChangeStatusMessagesChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void remove_notifyChangeStatusMessagesChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void add_historyDataReceived(const sdk::HandlerPtr& handler) = 0;
  virtual void remove_historyDataReceived(const sdk::HandlerPtr& handler) = 0;
  virtual void add_connectionChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void remove_connectionChanged(const sdk::HandlerPtr& handler) = 0;
  virtual void add_workflowCommandFinished(const sdk::HandlerPtr& handler) = 0;
  virtual void remove_workflowCommandFinished(const sdk::HandlerPtr& handler) = 0;
  virtual void add_commandFinished(const sdk::HandlerPtr& handler) = 0;
  virtual void remove_commandFinished(const sdk::HandlerPtr& handler) = 0;
};

}  // namespace mra::trbonet
