/*
 * Keeps copies of queued device events in the outbox and feeds them back to the queues after a
 * restart or a late opening. record() stores an encoded event and puts its row id in the task,
 * forget() deletes the row by that id, and take_aside() reads rows back behind a cursor. While
 * aside_ is set, newly stored events come back through take_aside() too, so they cannot overtake
 * the backlog. use_outbox() gives each of the two queues its own journal over one shared outbox.
 */
#include "agent/outbox_journal.h"

#include <algorithm>
#include <utility>

#include "agent/movra_radio_agent_app.h"
#include "common/record_codec.h"
#include "workers/radio_event_codec.h"

namespace mra::agent {

namespace {

// Bumped when the form changes; a task of another form is not read back.
constexpr std::uint8_t FORMAT = 1;

// The radio id may be held as a number or as text, and both end up as text; when neither can be
// read the label keeps its default id.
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
  // The format byte is checked first, because the layout of the bytes after it depends on it.
  if (in.u8() != FORMAT) throw common::CodecError("a task of another format");
  DeviceEvent payload;
  if (in.boolean()) payload.device = in.record();
  payload.event = workers::read_radio_event(in);
  // Leftover bytes mean the reads did not match what was written, so the payload is rejected even
  // though it decoded.
  if (!in.at_end()) throw common::CodecError("bytes after the task");
  return payload;
}

OutboxJournal::OutboxJournal(std::shared_ptr<radiodb::RadioOutbox> outbox, radiodb::OutboxPart part)
    : outbox_(std::move(outbox)),
      part_(part),
      logger_(log::get("movraradioagent")),
      generation_(outbox_->generation()) {}

JournalPlace OutboxJournal::record(SenderTask& task) noexcept {
  // A task with an id came back from the outbox and has its row already; adding it again would
  // store it twice.
  if (task.outbox_id != 0) return JournalPlace::queue;
  const auto* payload = std::get_if<DeviceEvent>(&task.payload);
  if (payload == nullptr) return JournalPlace::queue;
  try {
    const auto id = outbox_->add(part_, label_of(*payload), encode_device_event(*payload));
    // Checked after add() and before aside_ is read: if the file turns out to be newly opened,
    // this very task must line up behind the backlog found in it.
    note_opening();
    if (id) {
      task.outbox_id = *id;
      return aside_ ? JournalPlace::aside : JournalPlace::queue;
    }
  } catch (...) {
    // The outbox logs its own failures; this is the encoding's.
    try {
      logger_.exception(std::current_exception(), "Cannot keep a device-event in the outbox.");
    } catch (...) {
    }
  }
  return JournalPlace::queue;
}

void OutboxJournal::forget(const SenderTask& task) noexcept {
  if (task.outbox_id == 0) return;
  try {
    outbox_->remove(part_, task.outbox_id);
  } catch (...) {
  }
}

// Compares the outbox's generation with the one last noted, so each opening sets tasks aside once
// per journal.
bool OutboxJournal::note_opening() {
  const std::uint64_t now = outbox_->generation();
  if (now == generation_.load()) return false;
  // The file was opened just now, late (it was held locked at start): what an earlier run left
  // in it goes first, and new tasks join the end of it.
  generation_.store(now);
  hold_aside();
  return true;
}

bool OutboxJournal::needs_poll() const noexcept {
  // The second test catches an opening brought about through the other part's journal, since both
  // share one outbox.
  return outbox_->waiting_to_open() || outbox_->generation() != generation_.load();
}

bool OutboxJournal::poll() noexcept {
  try {
    outbox_->open_if_due();
    return note_opening();
  } catch (...) {
    return false;
  }
}

void OutboxJournal::hold_aside() noexcept {
  aside_ = true;
  cursor_ = 0;
}

AsideItems<SenderTask> OutboxJournal::take_aside(std::size_t limit) noexcept {
  AsideItems<SenderTask> out;
  if (!aside_ || limit == 0) return out;
  try {
    const auto entries = outbox_->read(part_, cursor_, limit);
    for (const auto& entry : entries) {
      // Moved before decoding, so that an unreadable entry is passed over and not met again by the
      // next slice.
      cursor_ = entry.id;
      DeviceEvent payload;
      try {
        payload = decode_device_event(entry.task);
      } catch (const std::exception& e) {
        logger_.error("Dropped an unreadable task {} from the outbox: {}", entry.id, e.what());
        outbox_->remove(part_, entry.id);
        ++dropped_;
        continue;
      }
      SenderTask task = SenderTask::device_event(std::move(payload.device), std::move(payload.event));
      // The id lets record() pass the task through and forget() delete its row once it is done.
      task.outbox_id = entry.id;
      out.items.push_back(std::move(task));
    }
    // A full slice may have more behind it. With a limit of 100, 100 entries ask for another call,
    // while 37 end the backlog.
    out.more = entries.size() == limit;
  } catch (...) {
    try {
      logger_.exception(std::current_exception(), "Cannot take tasks back from the outbox.");
    } catch (...) {
    }
    out.more = false;
  }
  if (!out.more) aside_ = false;
  return out;
}

std::size_t use_outbox(MovraRadioAgentApp& app, const std::shared_ptr<radiodb::RadioOutbox>& outbox) {
  const auto live = std::make_shared<OutboxJournal>(outbox, radiodb::OutboxPart::live);
  const auto history = std::make_shared<OutboxJournal>(outbox, radiodb::OutboxPart::history);
  app.event_queue->set_journal(live);
  app.history_event_queue->set_journal(history);

  // Counted before the first slices are taken, since taking them removes unreadable rows.
  const std::size_t found = outbox->size();
  if (found == 0) return 0;
  // Each queue takes a first slice now and the rest as it drains, so that the senders start at
  // once and a large outbox is never held in memory whole.
  const std::pair<OutboxJournal*, SenderQueue*> parts[] = {{live.get(), app.event_queue.get()},
                                                           {history.get(), app.history_event_queue.get()}};
  for (const auto& [journal, queue] : parts) {
    if (outbox->size(journal->part()) == 0) continue;
    journal->hold_aside();
    queue->take_from_journal();
  }
  // With 10 found and 2 dropped this gives 8; the min() keeps the unsigned subtraction from
  // wrapping below zero.
  const std::size_t restored = found - std::min(found, live->dropped() + history->dropped());
  if (restored > 0) app.logger.info("Restored {} queued events from the outbox.", restored);
  return restored;
}

}  // namespace mra::agent
