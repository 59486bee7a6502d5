#pragma once

#include <cstdint>
#include <mutex>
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
// Locks: _history_lock (inside the implementation) is taken before _devices_lock, never the
// other way round, and _devices_lock is never held across a call on the SDK's Client. Callers
// that take _devices_lock() themselves (to remove a device from m_devices() or update a listed
// device in place) must not call any other operation of this interface while holding it.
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

  // The device list's lock, and the list itself for whoever holds it.
  virtual std::mutex& _devices_lock() = 0;
  virtual sdk::ListPtr m_devices() = 0;
  // Tells the client that a listed device was changed in place (its Update), so that lookups
  // see a changed ID or Name; the caller holds _devices_lock(). Changes of the list itself
  // need no telling.
  virtual void _device_updated(const sdk::Value& device) = 0;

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
