/*
 * Plays the radio system for application tests: connecting, loading devices and asking for history
 * are answered from memory, and a test steers the answers through the public hooks and reads back
 * what was recorded. The application attaches its handlers through the add_/remove_ pairs, and the
 * test then fires them with raise(). Device lookups and edits work on one list guarded by
 * devices_lock_, recorded requests and handlers sit behind mutex_, and the connection flag and the
 * counters are atomics. The hooks and server_devices have no lock, so set them while no other
 * thread is using the fake.
 */
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "sdk/runtime/object.h"
#include "trbonet/errors.h"
#include "trbonet/radio_system_client.h"
#include "trbonet/readers.h"

namespace mra::testing {

// A radio-system client with an in-memory device list and scripted connection attempts. It
// keeps what the handlers and the radio system asked of it, with the virtual time of each
// request. Hooks are
// called without the fake's lock held, so they may call back into the application.
class FakeRadioSystemClient final : public trbonet::RadioSystemClient {
 public:
  struct HistoryRequest {
    std::vector<std::int64_t> ids;
    std::optional<common::UtcTime> start;
    // For the end of the range only its presence is kept, not its time.
    bool has_end = false;
    common::UtcTime at;
  };

  // Whether connection attempt `n` (1-based) connects; may throw to fail the attempt.
  std::function<bool(int n)> on_connect = [](int) { return true; };
  // Called at every is_connected with its 1-based call number, before the answer.
  std::function<void(int n)> on_is_connected;
  // Called at every query_device_location with the device id.
  std::function<void(std::int64_t id)> on_query_location;
  // Called at every get_history before it is recorded; may throw.
  std::function<void(const HistoryRequest&)> on_get_history;
  // What load_devices() installs as the new list.
  std::vector<sdk::Value> server_devices;

  // Back to a fresh fake: no list, not connected, nothing recorded, default hooks.
  void reset() {
    // An empty function will not do here: connect() calls on_connect without testing it, which
    // would throw std::bad_function_call. The other three hooks are tested before they are called,
    // so null simply turns them off.
    on_connect = [](int) { return true; };
    on_is_connected = nullptr;
    on_query_location = nullptr;
    on_get_history = nullptr;
    server_devices.clear();
    {
      // The inner scope gives devices_lock_ back before mutex_ is taken. No method here holds
      // both, so there is no lock order to keep.
      std::lock_guard lock(devices_lock_);
      devices_.reset();
    }
    std::lock_guard lock(mutex_);
    connected_ = false;
    is_connected_calls_ = 0;
    disconnects_ = 0;
    loads_ = 0;
    connect_times_.clear();
    history_.clear();
    location_queries_.clear();
    handlers_.clear();
    subscription_log_.clear();
  }

  // Installs a device list as if loaded.
  void set_devices(std::vector<sdk::Value> devices) {
    std::lock_guard lock(devices_lock_);
    devices_ = sdk::List::make("NS.Enterprise.Objects.Devices.Device", std::move(devices));
  }
  void set_connected(bool connected) { connected_.store(connected); }

  bool connect() override {
    // Connecting while connected is not an attempt: no time is recorded and on_connect is not
    // asked.
    if (connected_.load()) return true;
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the hook runs, so an attempt that is refused or throws still counts. The
      // size after the push is the attempt number: the third attempt passes 3 to on_connect.
      connect_times_.push_back(common::clock().now());
      n = static_cast<int>(connect_times_.size());
    }
    const bool ok = on_connect(n);
    // Not reached when the hook throws; connected_ is then left as it was and the exception goes
    // to the caller.
    connected_.store(ok);
    return ok;
  }
  void disconnect() override {
    disconnects_.fetch_add(1);
    connected_.store(false);
  }
  bool is_connected() override {
    // fetch_add returns the count before this call, hence the + 1 for a 1-based number.
    const int n = is_connected_calls_.fetch_add(1) + 1;
    if (on_is_connected) on_is_connected(n);
    // Read after the hook, so a hook that calls set_connected(false) on call 3 changes the answer
    // to call 3 itself.
    return connected_.load();
  }
  void load_devices() override {
    loads_.fetch_add(1);
    // Passes a copy of the vector, so devices added to server_devices later show up only at the
    // next load.
    set_devices(server_devices);
  }
  sdk::ListPtr devices() override {
    std::lock_guard lock(devices_lock_);
    return devices_;
  }
  std::optional<std::vector<sdk::Value>> copy_devices() override {
    std::lock_guard lock(devices_lock_);
    // Nullopt means that no list was installed; an installed but empty list gives an empty vector.
    if (!devices_) return std::nullopt;
    return devices_->items();
  }
  std::optional<sdk::Value> find_device(std::optional<std::int64_t> id, std::optional<sdk::Value> name) override {
    std::lock_guard lock(devices_lock_);
    if (id) {
      // The id goes first, but a miss falls through to the name: an unknown id 9 with the name
      // "Unit 7" still finds the device called "Unit 7".
      if (auto d = find_by_id_locked(*id)) return d;
    }
    if (name) return find_by_name_locked(*name);
    return std::nullopt;
  }
  std::optional<sdk::Value> find_device_by_name(const sdk::Value& name) override {
    std::lock_guard lock(devices_lock_);
    return find_by_name_locked(name);
  }
  void update_device(std::int64_t device_id, std::optional<sdk::Value> device_state) override {
    std::lock_guard lock(devices_lock_);
    auto device = find_by_id_locked(device_id);
    // With no list, an unknown id, or an absent or null state, nothing is changed and nothing is
    // reported.
    if (device && device_state && !device_state->is_null()) device->as_object()->set("DeviceState", *device_state);
  }
  void get_history(const std::vector<std::int64_t>& ids, std::optional<trbonet::TimeArg> start,
                   std::optional<trbonet::TimeArg> end) override {
    // The time is taken before the hook, so a hook that moves the clock does not shift it. If the
    // hook throws, the request is not recorded.
    HistoryRequest r{ids, start ? std::optional(start->utc()) : std::nullopt, end.has_value(), common::clock().now()};
    if (on_get_history) on_get_history(r);
    std::lock_guard lock(mutex_);
    history_.push_back(std::move(r));
  }
  sdk::Value get_history_at_moment(std::optional<trbonet::TimeArg>) override { return {}; }
  void query_device_location(std::int64_t id) override {
    if (on_query_location) on_query_location(id);
    // Locked only after the hook has returned, so the hook itself may call location_queries(); its
    // own request is not in there yet.
    std::lock_guard lock(mutex_);
    location_queries_.push_back(id);
  }
  void query_device_activity(std::int64_t) override {}

  void remove_device(const sdk::Value& device) override {
    std::lock_guard lock(devices_lock_);
    if (!devices_) throw trbonet::TrbonetError("The radio-system client holds no device list");
    devices_->remove(device);
  }
  // Lookups scan the list, so an update needs no index kept.
  std::optional<sdk::Value> update_listed_device(std::int64_t id, const sdk::Value& changed) override {
    std::lock_guard lock(devices_lock_);
    auto stored = find_by_id_locked(id);
    // Runs with devices_lock_ held, and that mutex is not recursive: nothing reached from Update
    // may call back into the device methods of this fake. An unknown id calls nothing and returns
    // nullopt.
    if (stored) stored->as_object()->call("Update", {changed});
    return stored;
  }

// Each use overrides one add/remove pair of the interface. The third argument is the key under
// which the handlers are stored, and so the name that raise() and handlers() expect, without any
// add_ prefix.
#define MRA_FAKE_EVENT(add, remove, name)                                      \
  void add(const sdk::HandlerPtr& h) override { attach(name, h); }             \
  void remove(const sdk::HandlerPtr& h) override { detach(name, h); }
  MRA_FAKE_EVENT(add_deviceLocationChanged, remove_deviceLocationChanged, "DeviceLocationChanged")
  MRA_FAKE_EVENT(add_deviceStateChanged, remove_deviceStateChanged, "DeviceStateChanged")
  MRA_FAKE_EVENT(add_devicesChanged, remove_devicesChanged, "DevicesChanged")
  MRA_FAKE_EVENT(add_notifyMessagesChanged, remove_notifyMessagesChanged, "NotifyMessagesChanged")
  MRA_FAKE_EVENT(add_notifyChangeStatusMessagesChanged, remove_notifyChangeStatusMessagesChanged,
                 "NotifyChangeStatusMessagesChanged")
  MRA_FAKE_EVENT(add_historyDataReceived, remove_historyDataReceived, "HistoryDataReceived")
  MRA_FAKE_EVENT(add_connectionChanged, remove_connectionChanged, "ConnectionChanged")
  MRA_FAKE_EVENT(add_workflowCommandFinished, remove_workflowCommandFinished, "WorkflowCommandFinished")
  MRA_FAKE_EVENT(add_commandFinished, remove_commandFinished, "CommandFinished")
#undef MRA_FAKE_EVENT

  // Calls the handlers attached to `event` as the SDK's dispatch would.
  void raise(const std::string& event, const sdk::Value& sender, const sdk::Value& args) {
    std::vector<sdk::HandlerPtr> handlers;
    {
      std::lock_guard lock(mutex_);
      // Copied so that the handlers run without the lock and may attach or detach others. The copy
      // also fixes who is called: a handler detached during this round still gets the event.
      handlers = handlers_[event];
    }
    for (const auto& h : handlers) (*h)(sender, args);
  }

  std::vector<common::UtcTime> connect_times() const {
    std::lock_guard lock(mutex_);
    return connect_times_;
  }
  std::vector<HistoryRequest> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  std::vector<std::int64_t> location_queries() const {
    std::lock_guard lock(mutex_);
    return location_queries_;
  }
  std::vector<sdk::HandlerPtr> handlers(const std::string& event) const {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(event);
    // Looks up with find because operator[] would insert an entry, which a const method cannot do.
    // An event nobody attached to gives an empty vector.
    return it == handlers_.end() ? std::vector<sdk::HandlerPtr>{} : it->second;
  }
  // "add Event" / "remove Event" in call order.
  std::vector<std::string> subscription_log() const {
    std::lock_guard lock(mutex_);
    return subscription_log_;
  }
  int disconnects() const { return disconnects_.load(); }
  int loads() const { return loads_.load(); }

 private:
  void attach(const std::string& event, const sdk::HandlerPtr& h) {
    std::lock_guard lock(mutex_);
    handlers_[event].push_back(h);
    subscription_log_.push_back("add " + event);
  }
  void detach(const std::string& event, const sdk::HandlerPtr& h) {
    std::lock_guard lock(mutex_);
    // Logged before the search, so removing a handler that was not attached still leaves a
    // "remove" entry.
    subscription_log_.push_back("remove " + event);
    auto& list = handlers_[event];
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (*it == h) {
        // Removes the last match only, as a .NET event does: taking a from {a, b, a} leaves {a,
        // b}. A reverse iterator's base() points one element further on, so it is advanced once
        // before base() to hit the match itself.
        list.erase(std::next(it).base());
        return;
      }
    }
  }
  // The caller holds devices_lock_. The first match wins, so a later device with the same ID is
  // not found; entries without an ID are passed over.
  std::optional<sdk::Value> find_by_id_locked(std::int64_t id) const {
    if (!devices_) return std::nullopt;
    for (const auto& d : devices_->items()) {
      if (d.has("ID") && d.get("ID") == sdk::Value(id)) return d;
    }
    return std::nullopt;
  }
  std::optional<sdk::Value> find_by_name_locked(const sdk::Value& name) const {
    if (!devices_) return std::nullopt;
    for (const auto& d : devices_->items()) {
      // Names are compared by their text forms, so the number 12 finds a device named "12", and a
      // null name, whose text is "None", finds one whose name is null or "None".
      if (d.has("Name") && trbonet::text_of(d.get("Name")) == trbonet::text_of(name)) return d;
    }
    return std::nullopt;
  }

  // Mutable so that the const getters can lock it. They return copies, which stay stable while
  // other threads go on recording.
  mutable std::mutex mutex_;
  std::mutex devices_lock_;
  // Null until set_devices() or load_devices() runs, and null again after reset().
  sdk::ListPtr devices_;
  std::atomic<bool> connected_{false};
  std::atomic<int> is_connected_calls_{0};
  std::atomic<int> disconnects_{0};
  std::atomic<int> loads_{0};
  std::vector<common::UtcTime> connect_times_;
  std::vector<HistoryRequest> history_;
  std::vector<std::int64_t> location_queries_;
  std::map<std::string, std::vector<sdk::HandlerPtr>> handlers_;
  std::vector<std::string> subscription_log_;
};

}  // namespace mra::testing
