#pragma once

#include <atomic>
#include <mutex>
#include <string_view>

#include "common/log.h"
#include "common/settings_schema.h"
#include "common/stop_source.h"
#include "trbonet/device_index.h"
#include "trbonet/radio_system_client.h"

namespace mra::trbonet {

// Detaches `handler` from `event`, ignoring only the SDK's error for a handler that is not
// attached; every other error goes through.
void safe_remove(sdk::Event& event, const sdk::HandlerPtr& handler);

// The client of the TRBOnet dispatch server: the SDK's one Client, the registered devices,
// history and location requests, and the event subscriptions. The process's one is built by
// the service's composition root; tests may make their own. Needs load_assemblies() first.
class Trbonet final : public RadioSystemClient {
 public:
  // `settings` are the "trbonet" values every connection attempt uses (an attempt without a
  // port throws SettingsMissingError). `stop` is the program's stop source: its stop ends a
  // connect in progress at once.
  explicit Trbonet(common::TrbonetSettings settings, common::StopSource* stop = nullptr);
  ~Trbonet() override;
  Trbonet(const Trbonet&) = delete;
  Trbonet& operator=(const Trbonet&) = delete;

  bool connect() override;
  void disconnect() override;
  bool is_connected() override;
  void load_devices() override;
  sdk::ListPtr devices() override;
  std::optional<std::vector<sdk::Value>> copy_devices() override;
  std::optional<sdk::Value> find_device(std::optional<std::int64_t> id,
                                        std::optional<sdk::Value> name = std::nullopt) override;
  std::optional<sdk::Value> find_device_by_name(const sdk::Value& name) override;
  void update_device(std::int64_t device_id, std::optional<sdk::Value> device_state) override;
  void get_history(const std::vector<std::int64_t>& ids, std::optional<TimeArg> start,
                   std::optional<TimeArg> end) override;
  sdk::Value get_history_at_moment(std::optional<TimeArg> moment) override;
  void query_device_location(std::int64_t id) override;
  void query_device_activity(std::int64_t id) override;

  void remove_device(const sdk::Value& device) override;
  std::optional<sdk::Value> update_listed_device(std::int64_t id, const sdk::Value& changed) override;
  // Serialises the history calls and the state write-back; taken before _devices_lock.
  std::mutex& _history_lock() { return history_lock_; }

  void add_deviceLocationChanged(const sdk::HandlerPtr& handler) override;
  void remove_deviceLocationChanged(const sdk::HandlerPtr& handler) override;
  void add_deviceStateChanged(const sdk::HandlerPtr& handler) override;
  void remove_deviceStateChanged(const sdk::HandlerPtr& handler) override;
  void add_devicesChanged(const sdk::HandlerPtr& handler) override;
  void remove_devicesChanged(const sdk::HandlerPtr& handler) override;
  void add_notifyMessagesChanged(const sdk::HandlerPtr& handler) override;
  void remove_notifyMessagesChanged(const sdk::HandlerPtr& handler) override;
  void add_notifyChangeStatusMessagesChanged(const sdk::HandlerPtr& handler) override;
  void remove_notifyChangeStatusMessagesChanged(const sdk::HandlerPtr& handler) override;
  void add_historyDataReceived(const sdk::HandlerPtr& handler) override;
  void remove_historyDataReceived(const sdk::HandlerPtr& handler) override;
  void add_connectionChanged(const sdk::HandlerPtr& handler) override;
  void remove_connectionChanged(const sdk::HandlerPtr& handler) override;
  void add_workflowCommandFinished(const sdk::HandlerPtr& handler) override;
  void remove_workflowCommandFinished(const sdk::HandlerPtr& handler) override;
  void add_commandFinished(const sdk::HandlerPtr& handler) override;
  void remove_commandFinished(const sdk::HandlerPtr& handler) override;

  // The SDK's Client and the credentials and address of the latest connection attempt.
  const sdk::Value& client() const { return client_; }
  sdk::Value userinfo() const;
  sdk::Value connparams() const;

 private:
  sdk::Event& event(std::string_view name);
  // The first listed device with that ID; the caller holds devices_lock_.
  std::optional<sdk::Value> find_by_id_locked(std::int64_t id);
  std::optional<sdk::Value> find_by_name_locked(const sdk::Value& name);
  void query(const char* call, const char* command, std::int64_t id);

  log::Logger& logger_;
  const common::TrbonetSettings settings_;
  std::atomic<common::StopSource*> stop_;
  const sdk::Value client_;
  std::mutex history_lock_;  // _history_lock
  std::mutex devices_lock_;  // _devices_lock
  sdk::ListPtr m_devices_;   // guarded by devices_lock_
  // The longest list loaded so far (guarded by devices_lock_); only a longer one makes a new
  // peak worth handing back.
  std::size_t largest_load_ = 0;
  DeviceIndex index_;        // of m_devices_; guarded by devices_lock_
  mutable std::mutex attempt_mutex_;  // guards userinfo_ and connparams_
  sdk::Value userinfo_;
  sdk::Value connparams_;
};

}  // namespace mra::trbonet
