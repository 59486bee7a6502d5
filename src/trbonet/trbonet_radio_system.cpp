#include "trbonet/trbonet_radio_system.h"

#include "trbonet/readers.h"
#include "trbonet/trbonet.h"

namespace mra::trbonet {

TrbonetRadioSystem::TrbonetRadioSystem(RadioSystemClient& client)
    : client_(client), logger_(log::get("movraradioagent")) {}

namespace {

// The identifying members of a device that cannot be read whole; those that cannot be read
// either are left out.
common::DeviceRecord identity_of(const sdk::Value& device) {
  common::DeviceRecord record;
  for (const auto& [member, vendor] : {std::pair{"id", "ID"}, std::pair{"radio_id", "RadioID"}}) {
    try {
      record.set(member, convert_value(Conversion::Integer, device.get(vendor)));
    } catch (...) {
      // Absent from the record: whoever needs it fails there.
    }
  }
  return record;
}

}  // namespace

std::optional<std::vector<common::DeviceRecord>> TrbonetRadioSystem::copy_devices() {
  const auto devices = client_.copy_devices();
  if (!devices) return std::nullopt;
  std::vector<common::DeviceRecord> records;
  records.reserve(devices->size());
  for (const auto& device : *devices) {
    try {
      records.push_back(parse_Device(device));
    } catch (...) {
      records.push_back(identity_of(device));
    }
  }
  return records;
}

void TrbonetRadioSystem::get_history(const std::vector<std::int64_t>& ids, std::optional<common::UtcTime> start,
                                     std::optional<common::UtcTime> end) {
  client_.get_history(ids, start ? std::optional<TimeArg>(*start) : std::nullopt,
                      end ? std::optional<TimeArg>(*end) : std::nullopt);
}

void TrbonetRadioSystem::attach(radio::RadioEventSink& sink, const radio::EventHandlerSettings& settings) {
  if (handlers_ && (&handlers_->sink() != &sink ||
                    handlers_->settings().manual_location_is_green != settings.manual_location_is_green)) {
    handlers_->unregister_handlers();
    // Kept: an SDK thread may still be inside one of them.
    retired_.push_back(std::move(handlers_));
  }
  if (!handlers_) handlers_ = std::make_unique<TrbonetEventHandlers>(client_, sink, settings);
  handlers_->register_handlers();
}

void TrbonetRadioSystem::detach(radio::RadioEventSink& sink) {
  if (handlers_ && &handlers_->sink() == &sink) {
    handlers_->unregister_handlers();
  } else {
    // Nothing of this sink is attached; said all the same, as every detach is.
    logger_.info("Unregistering handlers for trbonet API.");
  }
}

}  // namespace mra::trbonet
