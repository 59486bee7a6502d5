#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "agent/sender_task.h"
#include "agent/task_queue.h"
#include "radiodb/radio_outbox.h"

namespace mra::agent {

class MovraRadioAgentApp;

// The outbox form of a device event: a format byte, then the device record (or none) and the
// radio event, each exactly. decode_device_event gives back an equal payload or throws
// common::CodecError.
std::string encode_device_event(const DeviceEvent& payload);
DeviceEvent decode_device_event(std::string_view bytes);

// Keeps the device events of one queue in the outbox: written before the queue takes them,
// removed when the sender is done. Heartbeats speak of the moment they are made and are never
// kept. A task the outbox cannot take (its part is full, the write failed) is still queued,
// only without a copy, as it would be with the outbox off.
class OutboxJournal final : public QueueJournal<SenderTask> {
 public:
  OutboxJournal(std::shared_ptr<radiodb::RadioOutbox> outbox, radiodb::OutboxPart part);

  void record(SenderTask& task) noexcept override;
  void forget(const SenderTask& task) noexcept override;

 private:
  const std::shared_ptr<radiodb::RadioOutbox> outbox_;
  const radiodb::OutboxPart part_;
  log::Logger& logger_;
};

// Keeps the application's queued device events in `outbox` from now on, and puts back on their
// queues, oldest first, the tasks the outbox held when it was opened, logging "Restored N
// queued events from the outbox." when there were any. Call before start(): the sender threads
// then take them first, with fresh actors. Returns N.
std::size_t use_outbox(MovraRadioAgentApp& app, const std::shared_ptr<radiodb::RadioOutbox>& outbox);

}  // namespace mra::agent
