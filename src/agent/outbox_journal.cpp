#include "agent/outbox_journal.h"

#include "agent/movra_radio_agent_app.h"
#include "common/record_codec.h"
#include "workers/radio_event_codec.h"

namespace mra::agent {

namespace {

// Bumped when the form changes; a task of another form is not read back.
constexpr std::uint8_t FORMAT = 1;

radiodb::OutboxLabel label_of(const DeviceEvent& payload) {
  radiodb::OutboxLabel label;
  if (payload.device) {
    if (const auto n = payload.device->get<std::int64_t>("radio_id")) {
      label.radio_id = std::to_string(*n);
    } else if (const auto s = payload.device->get<std::string>("radio_id")) {
      label.radio_id = *s;
    }
  }
  label.action = payload.event.action;
  if (payload.event.event_time) label.event_time = common::time_text(*payload.event.event_time);
  return label;
}

}  // namespace

std::string encode_device_event(const DeviceEvent& payload) {
  common::ByteWriter out;
  out.u8(FORMAT);
  out.boolean(payload.device.has_value());
  if (payload.device) out.record(*payload.device);
  workers::write_radio_event(out, payload.event);
  return out.take();
}

DeviceEvent decode_device_event(std::string_view bytes) {
  common::ByteReader in(bytes);
  if (in.u8() != FORMAT) throw common::CodecError("a task of another format");
  DeviceEvent payload;
  if (in.boolean()) payload.device = in.record();
  payload.event = workers::read_radio_event(in);
  if (!in.at_end()) throw common::CodecError("bytes after the task");
  return payload;
}

OutboxJournal::OutboxJournal(std::shared_ptr<radiodb::RadioOutbox> outbox, radiodb::OutboxPart part)
    : outbox_(std::move(outbox)), part_(part), logger_(log::get("movraradioagent")) {}

void OutboxJournal::record(SenderTask& task) noexcept {
  if (task.outbox_id != 0) return;
  const auto* payload = std::get_if<DeviceEvent>(&task.payload);
  if (payload == nullptr) return;
  try {
    if (const auto id = outbox_->add(part_, label_of(*payload), encode_device_event(*payload))) task.outbox_id = *id;
  } catch (...) {
    // The outbox logs its own failures; this is the encoding's.
    try {
      logger_.exception(std::current_exception(), "Cannot keep a device-event in the outbox.");
    } catch (...) {
    }
  }
}

void OutboxJournal::forget(const SenderTask& task) noexcept {
  if (task.outbox_id == 0) return;
  try {
    outbox_->remove(part_, task.outbox_id);
  } catch (...) {
  }
}

std::size_t use_outbox(MovraRadioAgentApp& app, const std::shared_ptr<radiodb::RadioOutbox>& outbox) {
  app.event_queue->set_journal(std::make_shared<OutboxJournal>(outbox, radiodb::OutboxPart::live));
  app.history_event_queue->set_journal(std::make_shared<OutboxJournal>(outbox, radiodb::OutboxPart::history));

  std::size_t restored = 0;
  for (auto& entry : outbox->take_found()) {
    const bool live = entry.part == radiodb::OutboxPart::live;
    DeviceEvent payload;
    try {
      payload = decode_device_event(entry.task);
    } catch (const std::exception& e) {
      app.logger.error("Dropped an unreadable task {} from the outbox: {}", entry.id, e.what());
      outbox->remove(entry.part, entry.id);
      continue;
    }
    SenderTask task = SenderTask::device_event(std::move(payload.device), std::move(payload.event));
    task.outbox_id = entry.id;
    // A refused task is forgotten by the queue, so it does not come back at every start.
    auto& queue = live ? app.event_queue : app.history_event_queue;
    if (queue->put_nowait(std::move(task))) {
      ++restored;
    } else {
      app.logger.warning("Event queue is full (restoring from the outbox).");
    }
  }
  if (restored > 0) app.logger.info("Restored {} queued events from the outbox.", restored);
  return restored;
}

}  // namespace mra::agent
