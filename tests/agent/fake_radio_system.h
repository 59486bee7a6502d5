#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/records.h"
#include "radio/radio_system.h"
#include "workers/radio_event.h"

namespace mra::testing {

// A device record as the radio system gives it: "id", "radio_id" (1000 + id), "name",
// "device_state" and "ui_state".
inline common::DeviceRecord device_record(std::int64_t id, const std::string& name, std::int64_t device_state = 3,
                                          std::int64_t ui_state = 1) {
  return common::DeviceRecord{{"id", id},
                              {"name", name},
                              {"radio_id", 1000 + id},
                              {"device_state", device_state},
                              {"ui_state", ui_state}};
}

// A radio system with an in-memory device list and scripted connection attempts. It keeps
// what the application asked of it, with the virtual time of each request, and hands events
// to the attached sink as the real one's handlers would. Hooks are called without the fake's
// lock held, so they may call back into the application.
class FakeRadioSystem final : public radio::RadioSystem {
 public:
  struct HistoryRequest {
    std::vector<std::int64_t> ids;
    std::optional<common::UtcTime> start;
    bool has_end = false;
    common::UtcTime at;
  };

  // Whether connection attempt `n` (1-based) connects; may throw to fail the attempt.
  std::function<bool(int n)> on_connect = [](int) { return true; };
  // Called at every is_connected with its 1-based call number, before the answer.
  std::function<void(int n)> on_is_connected;
  // Called at every get_history before it is recorded; may throw.
  std::function<void(const HistoryRequest&)> on_get_history;
  // What load_devices() installs as the new list.
  std::vector<common::DeviceRecord> server_devices;

  // Back to a fresh fake: no list, not connected, nothing recorded, nothing attached, default
  // hooks.
  void reset() {
    on_connect = [](int) { return true; };
    on_is_connected = nullptr;
    on_get_history = nullptr;
    server_devices.clear();
    std::lock_guard lock(mutex_);
    devices_.reset();
    connected_ = false;
    is_connected_calls_ = 0;
    disconnects_ = 0;
    loads_ = 0;
    connect_times_.clear();
    history_.clear();
    sink_ = nullptr;
    settings_.reset();
    subscription_log_.clear();
  }

  // Installs a device list as if loaded.
  void set_devices(std::vector<common::DeviceRecord> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  void set_connected(bool connected) { connected_.store(connected); }

  bool connect() override {
    if (connected_.load()) return true;
    int n = 0;
    {
      std::lock_guard lock(mutex_);
      connect_times_.push_back(common::clock().now());
      n = static_cast<int>(connect_times_.size());
    }
    const bool ok = on_connect(n);
    connected_.store(ok);
    return ok;
  }
  void disconnect() override {
    disconnects_.fetch_add(1);
    connected_.store(false);
  }
  bool is_connected() override {
    const int n = is_connected_calls_.fetch_add(1) + 1;
    if (on_is_connected) on_is_connected(n);
    return connected_.load();
  }
  void load_devices() override {
    loads_.fetch_add(1);
    set_devices(server_devices);
  }
  std::optional<std::vector<common::DeviceRecord>> copy_devices() override {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  void get_history(const std::vector<std::int64_t>& ids, std::optional<common::UtcTime> start,
                   std::optional<common::UtcTime> end) override {
    HistoryRequest r{ids, start, end.has_value(), common::clock().now()};
    if (on_get_history) on_get_history(r);
    std::lock_guard lock(mutex_);
    history_.push_back(std::move(r));
  }
  void query_device_location(std::int64_t) override {}
  void query_device_activity(std::int64_t) override {}

  void attach(radio::RadioEventSink& sink, const radio::EventHandlerSettings& settings) override {
    std::lock_guard lock(mutex_);
    subscription_log_.push_back("detach");
    subscription_log_.push_back("attach");
    sink_ = &sink;
    settings_ = settings;
  }
  void detach(radio::RadioEventSink& sink) override {
    std::lock_guard lock(mutex_);
    subscription_log_.push_back("detach");
    if (sink_ == &sink) sink_ = nullptr;
  }

  // Hands an event to the attached sink as a handler would, with its SDK event's name; false
  // when no sink is attached. The sink is called without the fake's lock held.
  bool raise_live(const char* sdk_event, const common::DeviceRecord& device, const workers::RadioEvent& event) {
    radio::RadioEventSink* sink = attached();
    if (sink == nullptr) return false;
    sink->on_source_event(sdk_event);
    sink->handle_update(device, event);
    return true;
  }
  bool raise_history(const common::DeviceRecord& device, const workers::RadioEvent& event) {
    radio::RadioEventSink* sink = attached();
    if (sink == nullptr) return false;
    sink->on_source_event("HistoryDataReceived");
    sink->handle_history_update(device, event);
    return true;
  }

  // The sink the handlers feed now, or null.
  radio::RadioEventSink* attached() const {
    std::lock_guard lock(mutex_);
    return sink_;
  }
  // The settings of the latest attach.
  std::optional<radio::EventHandlerSettings> settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }
  std::vector<common::UtcTime> connect_times() const {
    std::lock_guard lock(mutex_);
    return connect_times_;
  }
  std::vector<HistoryRequest> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  // "attach" / "detach" in call order; an attach detaches first.
  std::vector<std::string> subscription_log() const {
    std::lock_guard lock(mutex_);
    return subscription_log_;
  }
  int disconnects() const { return disconnects_.load(); }
  int loads() const { return loads_.load(); }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<common::DeviceRecord>> devices_;
  std::atomic<bool> connected_{false};
  std::atomic<int> is_connected_calls_{0};
  std::atomic<int> disconnects_{0};
  std::atomic<int> loads_{0};
  std::vector<common::UtcTime> connect_times_;
  std::vector<HistoryRequest> history_;
  radio::RadioEventSink* sink_ = nullptr;
  std::optional<radio::EventHandlerSettings> settings_;
  std::vector<std::string> subscription_log_;
};

}  // namespace mra::testing
