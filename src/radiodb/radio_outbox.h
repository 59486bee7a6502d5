#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/time_text.h"
#include "radiodb/sqlite_connection.h"

namespace mra::radiodb {

// Which queue a kept task belongs to.
enum class OutboxPart { live, history };
const char* part_name(OutboxPart part);  // "live", "history"

// What the outbox shows of a task in plain columns, for a person reading the file; the task
// itself is kept as an opaque blob.
struct OutboxLabel {
  std::optional<std::string> radio_id;
  std::string action;
  std::optional<std::string> event_time;  // time text; nothing when the event has no date
};

// A task found in the outbox when it was opened.
struct OutboxEntry {
  std::int64_t id = 0;
  OutboxPart part = OutboxPart::live;
  std::string task;
};

struct RadioOutboxOptions {
  // The live part follows the live queue's capacity; the history queue has none of its own.
  std::size_t live_capacity = 10000;
  std::size_t history_capacity = 1'000'000;
  std::chrono::milliseconds busy_timeout{5000};
};

// The durable copy of every queued radio event, in the SQLite file "radio-outbox": a task is
// added before its queue reports it queued and removed when its sender is done with it, so
// that what was queued at a stop or a crash is found here at the next start. WAL journal with
// synchronous=NORMAL: a killed process loses nothing written; a power cut may lose the last
// moments. One connection for the life of the object, serialised by one lock; failures of
// single operations are logged, never thrown, so that delivery goes on without the outbox.
class RadioOutbox {
 public:
  static constexpr const char* OUTBOX_FILENAME = "radio-outbox";
  // The least time between two "Outbox is full (history)." lines, and between two lines of a
  // failed write.
  static constexpr std::chrono::seconds FULL_LOG_INTERVAL{60};

  // Opens (creating it if needed) the file and reads the tasks it holds. A file that cannot be
  // opened or read is moved aside as "<path>.corrupt-<UTC time>", with an error line, and a new
  // empty one takes its place. Throws RadioDbError only when not even a new file can be made.
  explicit RadioOutbox(std::string path, RadioOutboxOptions options = {});
  RadioOutbox(const RadioOutbox&) = delete;
  RadioOutbox& operator=(const RadioOutbox&) = delete;

  // Keeps `task`; its id, or nothing when that part is full or the write failed (both logged,
  // at most once a minute each).
  std::optional<std::int64_t> add(OutboxPart part, const OutboxLabel& label, std::string_view task);
  // Forgets a kept task; a failure is logged, and the task then comes back at the next start.
  void remove(OutboxPart part, std::int64_t id);
  // The tasks the file held when it was opened, oldest first. Handed out once.
  std::vector<OutboxEntry> take_found();

  // Tasks kept now, in all and per part, read without waiting for the file.
  std::size_t size() const { return size(OutboxPart::live) + size(OutboxPart::history); }
  std::size_t size(OutboxPart part) const;

  const std::string& path() const { return path_; }
  // Where a file that could not be used was moved to, when that happened at opening.
  const std::optional<std::string>& moved_aside() const { return moved_aside_; }

 private:
  void open_and_read();
  void move_aside(const std::string& reason);
  std::atomic<std::size_t>& count(OutboxPart part);
  // True when a line of that kind may be written now (once per FULL_LOG_INTERVAL).
  static bool due(std::optional<common::UtcTime>& last, common::UtcTime now);

  log::Logger& logger_;
  const std::string path_;
  const RadioOutboxOptions options_;
  std::mutex mutex_;
  std::optional<SqliteConnection> db_;
  std::vector<OutboxEntry> found_;
  std::optional<std::string> moved_aside_;
  std::atomic<std::size_t> live_count_{0};
  std::atomic<std::size_t> history_count_{0};
  std::optional<common::UtcTime> last_full_line_[2];  // per part
  std::optional<common::UtcTime> last_failure_line_;
};

}  // namespace mra::radiodb
