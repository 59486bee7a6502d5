#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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
// kept. A task the outbox cannot take (its part is full, the write failed, the file is not open)
// is still queued, only without a copy, as it would be with the outbox off.
//
// While the outbox holds a backlog of this part that the queue has not taken yet (found at
// start, or in a file opened late), new tasks are held aside behind it, and the queue takes
// them all back in the order they came, a slice at a time. The queue calls record(), poll()
// and take_aside() under its put lock, which guards this journal's state.
class OutboxJournal final : public QueueJournal<SenderTask> {
 public:
  OutboxJournal(std::shared_ptr<radiodb::RadioOutbox> outbox, radiodb::OutboxPart part);

  JournalPlace record(SenderTask& task) noexcept override;
  void forget(const SenderTask& task) noexcept override;
  AsideItems<SenderTask> take_aside(std::size_t limit) noexcept override;
  bool needs_poll() const noexcept override;
  // Tries to open an outbox that could not be opened before, when an attempt is due.
  bool poll() noexcept override;

  // Holds new tasks aside behind every task of this part the outbox holds now, until the queue
  // has taken them all.
  void hold_aside() noexcept;
  radiodb::OutboxPart part() const { return part_; }
  // Tasks taken back that could not be read, dropped from the outbox (each logged).
  std::size_t dropped() const { return dropped_; }

 private:
  const std::shared_ptr<radiodb::RadioOutbox> outbox_;
  const radiodb::OutboxPart part_;
  log::Logger& logger_;
  // The outbox's opening this journal has taken note of; read by needs_poll() on any thread.
  std::atomic<std::uint64_t> generation_;
  // Takes note of a file opened late; true when it holds tasks aside from now on.
  bool note_opening();

  bool aside_ = false;
  std::int64_t cursor_ = 0;  // the last id taken back
  std::size_t dropped_ = 0;
};

// Keeps the application's queued device events in `outbox` from now on, and puts back on their
// queues, oldest first, the tasks the outbox held when it was opened: a first slice of each
// part now, the rest as the queues drain (new events join the end). Logs "Restored N queued
// events from the outbox." when there were any. Call before start(): the sender threads then
// take them first, with fresh actors. Returns N (the tasks found, less those of the first
// slices that could not be read).
std::size_t use_outbox(MovraRadioAgentApp& app, const std::shared_ptr<radiodb::RadioOutbox>& outbox);

}  // namespace mra::agent
