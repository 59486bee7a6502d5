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

#include "common/agent_settings.h"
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
  // full: add() returns only once its row is on the disk (synchronous=FULL, one flush of the
  // journal per task); normal: once SQLite has written it.
  common::OutboxSync sync = common::OutboxSync::normal;
  // The registered SQLite VFS the file is opened through; empty: SQLite's default. Tests open
  // it through one that models a power cut.
  std::string vfs;
};

// The durable copy of every queued radio event, in the SQLite file "radio-outbox": a task is
// added before its queue reports it queued and removed when its sender is done with it, so
// that what was queued at a stop or a crash is found here at the next start. WAL journal: a
// killed process loses nothing written; a power cut may lose the last moments with
// synchronous=NORMAL (OutboxSync::normal), and nothing that add() returned with
// synchronous=FULL (OutboxSync::full), where each task's commit waits for its flush. One
// connection for the life of the object, serialised by one lock; failures of single
// operations are logged, never thrown, so that delivery goes on without the outbox.
//
// A file that is not a database or is corrupt is moved aside when opened; one that another
// process holds locked is waited for (the busy timeout), then opened again with a growing pause
// (1 s up to MAX_REOPEN_WAIT) while events are queued without a copy; no other failure ever
// renames it. The tasks a file holds are read in slices (read()), so that a large file is never
// held in memory whole.
class RadioOutbox {
 public:
  static constexpr const char* OUTBOX_FILENAME = "radio-outbox";
  // The least time between two "Outbox is full (history)." lines, and between two lines of a
  // failed write.
  static constexpr std::chrono::seconds FULL_LOG_INTERVAL{60};
  // The longest pause between two attempts to open a file held locked.
  static constexpr std::chrono::seconds MAX_REOPEN_WAIT{60};
  // How long a later attempt waits for the lock: it runs on the thread that queues an event.
  static constexpr std::chrono::milliseconds REOPEN_BUSY_TIMEOUT{50};

  // Opens (creating it if needed) the file. A damaged file is moved aside as
  // "<path>.corrupt-<UTC time>", with an error line, and a new empty one takes its place; a
  // file held locked leaves the outbox closed, with a warning, until a later attempt opens it.
  // Throws RadioDbError for any other failure (the file is left as it is) and when not even a
  // new file can be made.
  explicit RadioOutbox(std::string path, RadioOutboxOptions options = {});
  RadioOutbox(const RadioOutbox&) = delete;
  RadioOutbox& operator=(const RadioOutbox&) = delete;

  // Keeps `task`; its id, or nothing when that part is full, the write failed (both logged, at
  // most once a minute each) or the file is not open (yet: an attempt to open it is made when
  // one is due).
  std::optional<std::int64_t> add(OutboxPart part, const OutboxLabel& label, std::string_view task);
  // Forgets a kept task; a failure is logged (at most once a minute), and the task then comes
  // back at the next start.
  void remove(OutboxPart part, std::int64_t id);
  // The kept tasks of `part` with an id above `after_id`, oldest first, at most `limit`; none
  // while the file is not open or when reading fails (logged).
  std::vector<OutboxEntry> read(OutboxPart part, std::int64_t after_id, std::size_t limit);
  // The tasks the file held when it was opened, oldest first, read at once; handed out once.
  // For small files: the agent reads a large one with read().
  std::vector<OutboxEntry> take_found();

  // Tasks kept now, in all and per part, read without waiting for the file.
  std::size_t size() const { return size(OutboxPart::live) + size(OutboxPart::history); }
  std::size_t size(OutboxPart part) const;
  const std::string& path() const { return path_; }
  // Where a file that could not be used was moved to, when that happened at opening.
  const std::optional<std::string>& moved_aside() const { return moved_aside_; }
  bool is_open() const { return open_.load(); }
  // Closed, with a later attempt to open it planned (it was held locked).
  bool waiting_to_open() const { return waiting_.load(); }
  // Makes that attempt when it is due; add() makes it too.
  void open_if_due();
  // Counts the openings of the file: a reader that sees it move knows that the tasks of a file
  // opened late are there to be read.
  std::uint64_t generation() const { return generation_.load(); }

 private:
  // Opens the file, reads what it holds, and counts it.
  void open_file(std::chrono::milliseconds busy_timeout);
  // An attempt to open a file that was held locked, when one is due; the lock is held.
  void reopen_if_due(common::UtcTime now);
  std::atomic<std::size_t>& count(OutboxPart part);
  // True when a line of that kind may be written now (once per FULL_LOG_INTERVAL).
  static bool due(std::optional<common::UtcTime>& last, common::UtcTime now);

  log::Logger& logger_;
  const std::string path_;
  const RadioOutboxOptions options_;
  std::mutex mutex_;
  std::optional<SqliteConnection> db_;
  std::optional<std::string> moved_aside_;
  std::atomic<bool> open_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<std::uint64_t> generation_{0};
  // The highest id the file held when it was opened: the found tasks.
  std::int64_t found_until_ = 0;
  bool found_taken_ = false;
  // While the file is held locked: when to try again, and the pause after that.
  std::optional<common::UtcTime> reopen_at_;
  std::chrono::seconds reopen_wait_{1};
  std::atomic<std::size_t> live_count_{0};
  std::atomic<std::size_t> history_count_{0};
  std::optional<common::UtcTime> last_full_line_[2];  // per part
  std::optional<common::UtcTime> last_failure_line_;
  std::optional<common::UtcTime> last_remove_failure_line_;
  std::optional<common::UtcTime> last_read_failure_line_;
};

}  // namespace mra::radiodb
