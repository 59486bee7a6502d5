#pragma once

#include <cstdint>
#include <string_view>

#include "common/log.h"
#include "radio/radio_system.h"
#include "sdk/runtime/event.h"
#include "sdk/runtime/value.h"
#include "trbonet/parsed_devices.h"
#include "trbonet/radio_system_client.h"

namespace mra::trbonet {

// The handlers of the SDK's events: they read the event arguments, keep the client's device
// list in step with the server, and hand each event about a listed radio to the sink as a
// radio event with that radio's record.
//
// Threads: the handlers run on the SDK's event threads, possibly several at once, and touch
// only the client and the sink; the accessors, register and unregister run on the host thread.
// They log as the application ("movraradioagent"), whose side of the radio system they are.
class TrbonetEventHandlers {
 public:
  // Values of a status change's "action".
  static constexpr std::int64_t ACTION_SET = 1;
  static constexpr std::int64_t ACTION_CLEAR = 2;

  TrbonetEventHandlers(RadioSystemClient& client, radio::RadioEventSink& sink,
                       radio::EventHandlerSettings settings);
  TrbonetEventHandlers(const TrbonetEventHandlers&) = delete;
  TrbonetEventHandlers& operator=(const TrbonetEventHandlers&) = delete;

  // Detaches, then attaches the eight handlers, so that each is attached once.
  void register_handlers();
  void unregister_handlers();

  radio::RadioEventSink& sink() const { return sink_; }
  const radio::EventHandlerSettings& settings() const { return settings_; }

  // The cached handlers, made on first call; each takes the SDK's (sender, event arguments).
  sdk::HandlerPtr client_connection_changed();
  sdk::HandlerPtr client_device_location_changed();
  sdk::HandlerPtr client_devices_changed();
  sdk::HandlerPtr client_history_data_received();
  sdk::HandlerPtr client_notify_change_status_messages_changed();
  sdk::HandlerPtr client_notify_messages_changed();
  sdk::HandlerPtr client_device_state_changed();
  sdk::HandlerPtr client_workflow_command_finished();

 private:
  sdk::HandlerPtr cached(sdk::HandlerPtr& slot, const char* sdk_event,
                         void (TrbonetEventHandlers::*handler)(const sdk::Value&, const sdk::Value&));

  // The handlers' bodies.
  void on_connection_changed(const sdk::Value& sender, const sdk::Value& args);
  void on_device_location_changed(const sdk::Value& sender, const sdk::Value& args);
  void on_devices_changed(const sdk::Value& sender, const sdk::Value& args);
  void on_history_data_received(const sdk::Value& sender, const sdk::Value& args);
  void on_notify_change_status_messages_changed(const sdk::Value& sender, const sdk::Value& args);
  void on_notify_messages_changed(const sdk::Value& sender, const sdk::Value& args);
  void on_device_state_changed(const sdk::Value& sender, const sdk::Value& args);
  void on_workflow_command_finished(const sdk::Value& sender, const sdk::Value& args);
  void devices_changed_item_changed(const sdk::Value& changed_object);

  log::Logger& logger_;
  RadioSystemClient& client_;
  radio::RadioEventSink& sink_;
  const radio::EventHandlerSettings settings_;
  ParsedDevices parsed_devices_;

  // The handler cache (host thread): the very object that was attached must be the one
  // detached, so each is made once.
  sdk::HandlerPtr _client_connection_changed;
  sdk::HandlerPtr _client_device_location_changed;
  sdk::HandlerPtr _client_devices_changed;
  sdk::HandlerPtr _client_history_data_received;
  sdk::HandlerPtr _client_notify_change_status_messages_changed;
  sdk::HandlerPtr _client_notify_messages_changed;
  sdk::HandlerPtr _client_device_state_changed;
  sdk::HandlerPtr _client_workflow_command_finished;
};

}  // namespace mra::trbonet
