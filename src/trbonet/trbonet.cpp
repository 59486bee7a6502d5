#include "trbonet/trbonet.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "common/platform.h"
#include "common/settings_schema.h"
#include "sdk/runtime/errors.h"
#include "sdk/runtime/registry.h"
#include "trbonet/assemblies.h"
#include "trbonet/errors.h"
#include "trbonet/readers.h"

namespace mra::trbonet {

namespace {

sdk::Value make_client(log::Logger& logger) {
  logger.info("Initialize TRBOnet client.");
  return sdk_bindings().Client->construct();
}

// A date for the SDK; a time the runtime refuses cannot be asked about.
sdk::Value sdk_date(const TimeArg& time) {
  auto date = to_clr_date(time);
  if (!date) throw ValueError("The date cannot be given to the SDK");
  return *date;
}

}  // namespace

void safe_remove(sdk::Event& event, const sdk::HandlerPtr& handler) {
  try {
    event.remove(handler);
  } catch (const sdk::HandlerNotAttachedError&) {
    // Detaching twice, or a handler never attached, is harmless.
  }
}

Trbonet::Trbonet(common::TrbonetSettings settings, common::StopSource* stop)
    : logger_(log::get("Trbonet")), settings_(std::move(settings)), stop_(stop), client_(make_client(logger_)) {}

Trbonet::~Trbonet() = default;

sdk::Value Trbonet::userinfo() const {
  std::lock_guard lock(attempt_mutex_);
  return userinfo_;
}

sdk::Value Trbonet::connparams() const {
  std::lock_guard lock(attempt_mutex_);
  return connparams_;
}

bool Trbonet::connect() {
  if (is_connected()) return true;

  const common::TrbonetSettings& settings = settings_;
  if (!settings.port) throw SettingsMissingError("The trbonet settings have no port");
  const auto as_value = [](const std::optional<std::string>& s) { return s ? sdk::Value(*s) : sdk::Value(); };
  const auto& host = settings.host;
  const auto& port = settings.port;
  const auto& port_text = settings.port_text;

  const auto& b = sdk_bindings();
  // The password goes into the UserInfo only; it is never logged.
  sdk::Value user = b.UserInfo->construct({as_value(settings.username), as_value(settings.password)});
  sdk::Value params = b.NetworkConnectionParam->construct({as_value(host), *port});
  {
    std::lock_guard lock(attempt_mutex_);
    userinfo_ = user;
    connparams_ = params;
  }

  // The SDK knows nothing of our stop: a stop disconnects the client from the stopping thread,
  // which ends the SDK's TCP connect, greeting or login wait at once.
  std::optional<common::StopCallback> abort_on_stop;
  if (common::StopSource* stop = stop_.load()) {
    abort_on_stop.emplace(*stop, [this] { client_.as_object()->call("Disconnect"); });
    if (stop->stop_requested()) return is_connected();
  }

  logger_.info("Connecting to TRBOnet service at {}:{}", host ? *host : std::string("None"), *port_text);
  try {
    logger_.info("Connecting to TRBOnet...");
    client_.as_object()->call("Connect", {params, user, b.ClientInitFlags->member("Empty")});
    if (is_connected()) {
      logger_.info("Connect was successful.");
      load_devices();
    }
  } catch (const std::exception&) {
    logger_.exception(std::current_exception(), "Failed to connect with TRBOnet.");
  }
  return is_connected();
}

void Trbonet::disconnect() {
  if (is_connected()) client_.as_object()->call("Disconnect");
}

bool Trbonet::is_connected() { return client_.get("IsStarted").as_bool(); }

void Trbonet::load_devices() {
  {
    std::lock_guard lock(devices_lock_);
    if (m_devices_ && m_devices_->count() > 0) {
      logger_.info("Clearing stale device list.");
      m_devices_->clear();
    }
  }
  logger_.info("Loading registered devices from server.");
  // Fetched without the lock: the handlers may use the (emptied) list meanwhile.
  const sdk::ListPtr loaded = client_.as_object()->call("LoadRegisteredDevicesFromServer").as_list();
  bool new_peak = false;
  {
    std::lock_guard lock(devices_lock_);
    m_devices_ = loaded;
    new_peak = loaded->count() > largest_load_;
    if (new_peak) largest_load_ = loaded->count();
  }
  // Decoding a large fleet's list needs many times the list's own size for a moment; hand the
  // freed pages back rather than keep that peak resident for the life of the process. A reload
  // no longer than the longest so far peaks no higher, and the pages it freed are reused by the
  // next one: handing them back each time (a server may ask for reloads many times a second)
  // would cost more than the list itself.
  if (new_peak) common::platform::release_free_memory();
  logger_.info("Loaded {} devices", loaded->count());
}

sdk::ListPtr Trbonet::devices() {
  std::lock_guard lock(devices_lock_);
  return m_devices_;
}

std::optional<std::vector<sdk::Value>> Trbonet::copy_devices() {
  std::lock_guard lock(devices_lock_);
  if (!m_devices_) return std::nullopt;
  return m_devices_->items();
}

std::optional<sdk::Value> Trbonet::find_by_id_locked(std::int64_t id) { return index_.by_id(m_devices_, id); }

std::optional<sdk::Value> Trbonet::find_by_name_locked(const sdk::Value& name) {
  return index_.by_name(m_devices_, text_of(name));
}

void Trbonet::remove_device(const sdk::Value& device) {
  std::lock_guard lock(devices_lock_);
  if (!m_devices_) throw TrbonetError("The radio-system client holds no device list");
  m_devices_->remove(device);
}

std::optional<sdk::Value> Trbonet::update_listed_device(std::int64_t id, const sdk::Value& changed) {
  std::lock_guard lock(devices_lock_);
  auto stored = find_by_id_locked(id);
  if (!stored) return std::nullopt;
  stored->as_object()->call("Update", {changed});
  // The index keys on ID and Name, which the update may have changed.
  index_.device_changed(*stored);
  return stored;
}

std::optional<sdk::Value> Trbonet::find_device(std::optional<std::int64_t> id, std::optional<sdk::Value> name) {
  std::lock_guard lock(devices_lock_);
  if (id) {
    if (auto device = find_by_id_locked(*id)) return device;
  }
  if (name) return find_by_name_locked(*name);
  return std::nullopt;
}

std::optional<sdk::Value> Trbonet::find_device_by_name(const sdk::Value& name) {
  std::lock_guard lock(devices_lock_);
  return find_by_name_locked(name);
}

void Trbonet::update_device(std::int64_t device_id, std::optional<sdk::Value> device_state) {
  std::lock_guard history(history_lock_);
  std::lock_guard devices(devices_lock_);
  auto device = find_by_id_locked(device_id);
  // A state of value zero (no flags) is a real state and is written; a missing one is not.
  if (device && device_state && !device_state->is_null()) device->as_object()->set("DeviceState", *device_state);
}

void Trbonet::get_history(const std::vector<std::int64_t>& ids, std::optional<TimeArg> start,
                          std::optional<TimeArg> end) {
  std::lock_guard lock(history_lock_);
  const auto& b = sdk_bindings();
  auto id_list = sdk::List::make("System.Int32");
  for (auto id : ids) id_list->add(id);
  sdk::Value start_date;
  if (start) {
    start_date = sdk_date(*start);
  } else {
    const sdk::DateTime now = b.DateTime->get_static("Now").as_date();
    start_date = sdk::DateTime(now.ticks() - sdk::DateTime::TICKS_PER_DAY, now.kind());
  }
  const sdk::Value end_date = end ? sdk_date(*end) : b.DateTime->get_static("UtcNow");
  client_.as_object()->call("GetHistory", {id_list, the_date(start_date), the_date(end_date), false, false,
                                           b.GPSCorrectParams->construct(), false});
}

sdk::Value Trbonet::get_history_at_moment(std::optional<TimeArg> moment) {
  const sdk::Value date = the_date(moment ? sdk_date(*moment) : sdk_bindings().DateTime->get_static("UtcNow"));
  std::lock_guard lock(history_lock_);
  return client_.as_object()->call("GetHistoryAtMoment", {date});
}

void Trbonet::query(const char* call, const char* command, std::int64_t id) {
  const auto& b = sdk_bindings();
  client_.as_object()->call(call, {b.Device->construct({0, id}), command, b.DeviceCommand->construct({1})});
}

void Trbonet::query_device_location(std::int64_t id) { query("QueryDeviceLocation", "location", id); }

void Trbonet::query_device_activity(std::int64_t id) { query("QueryDeviceActivity", "activity", id); }

sdk::Event& Trbonet::event(std::string_view name) { return client_.as_object()->event(name); }

void Trbonet::add_deviceLocationChanged(const sdk::HandlerPtr& h) { event("DeviceLocationChanged").add(h); }
void Trbonet::remove_deviceLocationChanged(const sdk::HandlerPtr& h) { safe_remove(event("DeviceLocationChanged"), h); }
void Trbonet::add_deviceStateChanged(const sdk::HandlerPtr& h) { event("DeviceStateChanged").add(h); }
void Trbonet::remove_deviceStateChanged(const sdk::HandlerPtr& h) { safe_remove(event("DeviceStateChanged"), h); }
void Trbonet::add_devicesChanged(const sdk::HandlerPtr& h) { event("DevicesChanged").add(h); }
void Trbonet::remove_devicesChanged(const sdk::HandlerPtr& h) { safe_remove(event("DevicesChanged"), h); }
void Trbonet::add_notifyMessagesChanged(const sdk::HandlerPtr& h) { event("NotifyMessagesChanged").add(h); }
void Trbonet::remove_notifyMessagesChanged(const sdk::HandlerPtr& h) { safe_remove(event("NotifyMessagesChanged"), h); }
void Trbonet::add_notifyChangeStatusMessagesChanged(const sdk::HandlerPtr& h) {
  event("NotifyChangeStatusMessagesChanged").add(h);
}
void Trbonet::remove_notifyChangeStatusMessagesChanged(const sdk::HandlerPtr& h) {
  safe_remove(event("NotifyChangeStatusMessagesChanged"), h);
}
void Trbonet::add_historyDataReceived(const sdk::HandlerPtr& h) { event("HistoryDataReceived").add(h); }
void Trbonet::remove_historyDataReceived(const sdk::HandlerPtr& h) { safe_remove(event("HistoryDataReceived"), h); }
void Trbonet::add_connectionChanged(const sdk::HandlerPtr& h) { event("ConnectionChanged").add(h); }
void Trbonet::remove_connectionChanged(const sdk::HandlerPtr& h) { safe_remove(event("ConnectionChanged"), h); }
void Trbonet::add_workflowCommandFinished(const sdk::HandlerPtr& h) { event("WorkflowCommandFinished").add(h); }
void Trbonet::remove_workflowCommandFinished(const sdk::HandlerPtr& h) {
  safe_remove(event("WorkflowCommandFinished"), h);
}
void Trbonet::add_commandFinished(const sdk::HandlerPtr& h) { event("CommandFinished").add(h); }
void Trbonet::remove_commandFinished(const sdk::HandlerPtr& h) { safe_remove(event("CommandFinished"), h); }

}  // namespace mra::trbonet
