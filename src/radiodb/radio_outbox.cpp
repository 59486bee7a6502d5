/*
 * Stores queued tasks as rows of one SQLite table, split by a text column into a live and a
 * history part. The constructor opens the file and counts its rows; add() then inserts a row and
 * hands back its id, which remove() later needs to delete it, while read() and take_found() turn
 * rows back into entries. An empty db_ is the sign of a closed outbox, and these operations then
 * do nothing, except that add() first tries a reopening that is due. The mutex guards the
 * connection and the reopening plan; the atomic counters mirror the rows so that sizes can be read
 * without it.
 */
#include "radiodb/radio_outbox.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "radiodb/sqlite_file.h"

namespace mra::radiodb {

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS outbox ("
    "id INTEGER PRIMARY KEY, "  // the order of queueing
    "part TEXT NOT NULL, "      // 'live' or 'history'
    "queued_at TEXT NOT NULL, "
    "radio_id TEXT, "
    "action TEXT, "
    "event_time TEXT, "
    "task BLOB NOT NULL)";
// Each part is read in slices, in the order of queueing.
constexpr const char* kCreateIndex = "CREATE INDEX IF NOT EXISTS outbox_part_id ON outbox (part, id)";
// The numbered parameters must match the bind calls in add(), which leave radio_id and event_time
// NULL when the label has none.
constexpr const char* kInsert =
    "INSERT INTO outbox (part, queued_at, radio_id, action, event_time, task) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kDelete = "DELETE FROM outbox WHERE id = ?1";
// An empty table yields no group at all, so open_file() then keeps its zero counts and a highest
// id of 0.
constexpr const char* kCountParts = "SELECT part, COUNT(*), MAX(id) FROM outbox GROUP BY part";
// Slices continue from an id and not from an offset, so rows removed between two reads do not
// shift the next slice.
constexpr const char* kSelectPart = "SELECT id, task FROM outbox WHERE part = ?1 AND id > ?2 ORDER BY id LIMIT ?3";
constexpr const char* kSelectFound = "SELECT id, part, task FROM outbox WHERE id <= ?1 ORDER BY id";

std::size_t index_of(OutboxPart part) { return part == OutboxPart::live ? 0 : 1; }

// The inverse of part_name(). The names are stored in the file, so changing one in only one of the
// two functions turns existing rows into strangers.
std::optional<OutboxPart> part_of(const std::string& name) {
  if (name == "live") return OutboxPart::live;
  if (name == "history") return OutboxPart::history;
  return std::nullopt;
}

}  // namespace

const char* part_name(OutboxPart part) { return part == OutboxPart::live ? "live" : "history"; }

RadioOutbox::RadioOutbox(std::string path, RadioOutboxOptions options)
    : logger_(log::get("MovraRadioDB")), path_(std::move(path)), options_(std::move(options)) {
  std::lock_guard lock(mutex_);
  try {
    const auto aside = open_or_set_aside(
        path_, [this] { open_file(options_.busy_timeout); }, [this] { db_.reset(); });
    if (aside) {
      moved_aside_ = aside->moved_to;
      logger_.error("The outbox {} cannot be read ({}); moved it aside as {} and starting with an empty one.", path_,
                    aside->reason, aside->moved_to);
    }
  } catch (const RadioDbError& e) {
    // Only a held lock is survived here; any other error leaves the constructor, so no object
    // comes to exist.
    if (file_fault_of(e) != FileFault::busy) throw;
    db_.reset();
    reopen_at_ = common::clock().now() + reopen_wait_;
    waiting_.store(true);
    logger_.warning("The outbox {} is held locked by another process ({}); events are queued without a copy "
                    "until it can be opened.",
                    path_, e.what());
  }
}

// Runs with the mutex held. When it throws, db_ may still hold a connection, so the caller has to
// reset it.
void RadioOutbox::open_file(std::chrono::milliseconds busy_timeout) {
  db_.reset();
  live_count_.store(0);
  history_count_.store(0);
  db_.emplace(path_, busy_timeout, 0, options_.vfs);
  db_->exec("PRAGMA journal_mode=WAL");
  // Each add() is a commit of its own, so with FULL the task counts as queued only once the
  // journal holding it has been flushed.
  db_->exec(options_.sync == common::OutboxSync::full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  db_->exec(kCreateTable);
  db_->exec(kCreateIndex);
  // The highest id is taken over all groups, unknown ones included. With live rows 1 and 4 and
  // history rows 2 and 7, until becomes 7 and each part counts 2.
  std::int64_t until = 0;
  std::int64_t strangers = 0;
  auto counts = db_->prepare(kCountParts);
  while (counts.step()) {
    const std::int64_t n = counts.column_int64(1);
    until = std::max<std::int64_t>(until, counts.column_int64(2));
    if (const auto part = part_of(counts.column_text(0))) {
      count(*part).store(static_cast<std::size_t>(n));
    } else {
      // Strangers enter neither counter, so they use up no capacity.
      strangers += n;
    }
  }
  if (strangers > 0) {
    // Not the file's damage: rows another version may have written. Left where they are.
    logger_.warning("The outbox {} holds {} tasks of no known queue; they are left in the file.", path_, strangers);
  }
  // A later attempt opens with the short timeout; from here on the operations wait as long as the
  // options say.
  db_->set_busy_timeout(options_.busy_timeout);
  found_until_ = until;
  found_taken_ = false;
  open_.store(true);
  // Raised last, so a reader that sees the new number also finds the counts and open_ already set.
  ++generation_;
}

// The pause doubles after each attempt that finds the file locked: the constructor plans the first
// retry after 1 s, then follow 2, 4, 8, 16 and 32 s, and 64 is cut to 60. Any other failure clears
// the plan, and the outbox then stays closed for the life of the object.
void RadioOutbox::reopen_if_due(common::UtcTime now) {
  if (db_ || !reopen_at_ || now < *reopen_at_) return;
  try {
    open_file(REOPEN_BUSY_TIMEOUT);
    reopen_at_.reset();
    waiting_.store(false);
    logger_.info("The outbox {} is open; queued events are kept again.", path_);
  } catch (const RadioDbError& e) {
    db_.reset();
    if (file_fault_of(e) == FileFault::busy) {
      reopen_wait_ = std::min(reopen_wait_ * 2, MAX_REOPEN_WAIT);
      reopen_at_ = now + reopen_wait_;
      return;
    }
    reopen_at_.reset();
    waiting_.store(false);
    logger_.error("The outbox {} cannot be opened ({}); events are queued without a copy.", path_, e.what());
  }
}

void RadioOutbox::open_if_due() {
  // Read without the mutex, so a call with no attempt planned costs one atomic load;
  // reopen_if_due() checks the plan again under the lock.
  if (!waiting_.load()) return;
  std::lock_guard lock(mutex_);
  reopen_if_due(common::clock().now());
}

std::atomic<std::size_t>& RadioOutbox::count(OutboxPart part) {
  return part == OutboxPart::live ? live_count_ : history_count_;
}

std::size_t RadioOutbox::size(OutboxPart part) const {
  return (part == OutboxPart::live ? live_count_ : history_count_).load(std::memory_order_relaxed);
}

// The time is stored only when the answer is true, so refused calls do not extend the silence.
// Calls at 0, 30 and 60 s give true, false, true.
bool RadioOutbox::due(std::optional<common::UtcTime>& last, common::UtcTime now) {
  if (last && now - *last < FULL_LOG_INTERVAL) return false;
  last = now;
  return true;
}

std::optional<std::int64_t> RadioOutbox::add(OutboxPart part, const OutboxLabel& label, std::string_view task) {
  const std::size_t capacity = part == OutboxPart::live ? options_.live_capacity : options_.history_capacity;
  std::lock_guard lock(mutex_);
  const common::UtcTime now = common::clock().now();
  reopen_if_due(now);
  if (!db_) return std::nullopt;
  // Compares the counter and not a COUNT(*) query, which keeps add() cheap with a large table.
  // With a capacity of 3, the third task is kept and the fourth refused.
  if (count(part).load() >= capacity) {
    if (due(last_full_line_[index_of(part)], now)) logger_.warning("Outbox is full ({}).", part_name(part));
    return std::nullopt;
  }
  try {
    auto insert = db_->prepare(kInsert);
    // bind() has SQLite copy the bytes, so the temporary time text may die at the end of this
    // statement.
    insert.bind(1, std::string_view(part_name(part))).bind(2, std::string_view(common::time_text(now)));
    if (label.radio_id) {
      insert.bind(3, std::string_view(*label.radio_id));
    } else {
      insert.bind_null(3);
    }
    insert.bind(4, std::string_view(label.action));
    if (label.event_time) {
      insert.bind(5, std::string_view(*label.event_time));
    } else {
      insert.bind_null(5);
    }
    insert.bind_blob(6, task);
    insert.step();
    // Reached only when step() did not throw, so a failed insert leaves the counter alone. The
    // mutex is still held, so the rowid read next belongs to this row.
    ++count(part);
    return db_->last_insert_rowid();
  } catch (const RadioDbError& e) {
    if (due(last_failure_line_, now)) {
      logger_.error("Cannot keep a task in the outbox; it is queued without a copy. {}", e.what());
    }
    return std::nullopt;
  }
}

void RadioOutbox::remove(OutboxPart part, std::int64_t id) {
  std::lock_guard lock(mutex_);
  if (!db_) return;
  try {
    db_->prepare(kDelete).bind_int64(1, id).step();
    // An id that is no longer in the table changes no row and must not lower the counter, which is
    // unsigned and would wrap below zero. The row is found by id alone, so `part` has to be the
    // one it was added under.
    if (db_->changes() > 0) --count(part);
  } catch (const RadioDbError& e) {
    if (due(last_remove_failure_line_, common::clock().now())) {
      logger_.error("Cannot remove a task from the outbox; it will be sent again at the next start. {}", e.what());
    }
  }
}

// To walk a part, pass 0 first and then the last id received. With ids 3, 5 and 9 and a limit of
// 2, the first call gives 3 and 5, and a call after 5 gives 9. Reading removes nothing.
std::vector<OutboxEntry> RadioOutbox::read(OutboxPart part, std::int64_t after_id, std::size_t limit) {
  std::vector<OutboxEntry> out;
  std::lock_guard lock(mutex_);
  if (!db_ || limit == 0) return out;
  try {
    auto select = db_->prepare(kSelectPart);
    // The limit is capped before the cast because a size above INT64_MAX would turn negative,
    // which SQLite takes as no limit.
    select.bind(1, std::string_view(part_name(part)))
        .bind_int64(2, after_id)
        .bind_int64(3, static_cast<long long>(std::min<std::size_t>(limit, INT64_MAX)));
    while (select.step()) {
      OutboxEntry entry;
      entry.id = select.column_int64(0);
      entry.part = part;
      entry.task = select.column_blob(1);
      out.push_back(std::move(entry));
    }
  } catch (const RadioDbError& e) {
    if (due(last_read_failure_line_, common::clock().now())) {
      logger_.error("Cannot read the tasks kept in the outbox; they are sent after the next start. {}", e.what());
    }
    // Drops the rows read before the failure, so the caller gets a whole slice or none.
    out.clear();
  }
  return out;
}

std::vector<OutboxEntry> RadioOutbox::take_found() {
  std::vector<OutboxEntry> out;
  std::lock_guard lock(mutex_);
  // A call while the file is closed leaves the flag alone, so the tasks of a file opened later can
  // still be taken.
  if (!db_ || found_taken_) return out;
  found_taken_ = true;
  auto select = db_->prepare(kSelectFound);
  select.bind_int64(1, found_until_);
  while (select.step()) {
    const auto part = part_of(select.column_text(1));
    // found_until_ covers rows of unknown parts too, so they are skipped here and stay in the
    // file.
    if (!part) continue;
    OutboxEntry entry;
    entry.id = select.column_int64(0);
    entry.part = *part;
    entry.task = select.column_blob(2);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace mra::radiodb
