#pragma once

#include <memory>
#include <vector>

#include "common/log.h"
#include "radio/radio_system.h"
#include "trbonet/event_handlers.h"
#include "trbonet/radio_system_client.h"

namespace mra::trbonet {

// The radio system of records over the vendor-facing client: reads the device list into
// records and keeps the event handlers that feed the one sink.
class TrbonetRadioSystem final : public radio::RadioSystem {
 public:
  explicit TrbonetRadioSystem(RadioSystemClient& client);

  bool connect() override { return client_.connect(); }
  void disconnect() override { client_.disconnect(); }
  bool is_connected() override { return client_.is_connected(); }
  void load_devices() override { client_.load_devices(); }
  // A device that cannot be read whole (a broken fix, say) is given with only what identifies
  // it, "id" and "radio_id", so that one bad device does not hide the others.
  std::optional<std::vector<common::DeviceRecord>> copy_devices() override;
  void get_history(const std::vector<std::int64_t>& ids, std::optional<common::UtcTime> start,
                   std::optional<common::UtcTime> end) override;
  void query_device_location(std::int64_t id) override { client_.query_device_location(id); }
  void query_device_activity(std::int64_t id) override { client_.query_device_activity(id); }

  // A sink or settings other than the attached handlers' make new handlers; the old ones are
  // detached first.
  void attach(radio::RadioEventSink& sink, const radio::EventHandlerSettings& settings) override;
  void detach(radio::RadioEventSink& sink) override;

  // The handlers feeding the sink, or null before the first attach.
  TrbonetEventHandlers* handlers() const { return handlers_.get(); }

 private:
  RadioSystemClient& client_;
  log::Logger& logger_;
  // Host thread only.
  std::unique_ptr<TrbonetEventHandlers> handlers_;
  std::vector<std::unique_ptr<TrbonetEventHandlers>> retired_;
};

}  // namespace mra::trbonet
