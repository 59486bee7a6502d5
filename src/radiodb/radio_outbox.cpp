#include "radiodb/radio_outbox.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"

namespace mra::radiodb {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS outbox ("
    "id INTEGER PRIMARY KEY, "  // the order of queueing
    "part TEXT NOT NULL, "      // 'live' or 'history'
    "queued_at TEXT NOT NULL, "
    "radio_id TEXT, "
    "action TEXT, "
    "event_time TEXT, "
    "task BLOB NOT NULL)";
constexpr const char* kInsert =
    "INSERT INTO outbox (part, queued_at, radio_id, action, event_time, task) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char* kDelete = "DELETE FROM outbox WHERE id = ?1";
constexpr const char* kSelectAll = "SELECT id, part, task FROM outbox ORDER BY id";

std::size_t index_of(OutboxPart part) { return part == OutboxPart::live ? 0 : 1; }

// "20240305T070809Z": sorts by time and needs no quoting in a shell.
std::string aside_time_text(common::UtcTime t) {
  const std::string text = common::time_text(std::chrono::floor<std::chrono::seconds>(t));
  std::string out;
  for (char c : text.substr(0, 19)) {
    if (c != '-' && c != ':') out += c;
  }
  return out + "Z";
}

}  // namespace

const char* part_name(OutboxPart part) { return part == OutboxPart::live ? "live" : "history"; }

RadioOutbox::RadioOutbox(std::string path, RadioOutboxOptions options)
    : logger_(log::get("MovraRadioDB")), path_(std::move(path)), options_(options) {
  try {
    open_and_read();
  } catch (const RadioDbError& e) {
    move_aside(e.what());
    open_and_read();
  }
}

void RadioOutbox::open_and_read() {
  db_.reset();
  found_.clear();
  live_count_.store(0);
  history_count_.store(0);
  db_.emplace(path_, options_.busy_timeout);
  db_->exec("PRAGMA journal_mode=WAL");
  db_->exec("PRAGMA synchronous=NORMAL");
  db_->exec(kCreateTable);
  auto select = db_->prepare(kSelectAll);
  while (select.step()) {
    OutboxEntry entry;
    entry.id = select.column_int64(0);
    const std::string part = select.column_text(1);
    if (part == "live") {
      entry.part = OutboxPart::live;
    } else if (part == "history") {
      entry.part = OutboxPart::history;
    } else {
      throw RadioDbError("the outbox " + path_ + " holds a task of an unknown queue '" + part + "'");
    }
    entry.task = select.column_blob(2);
    ++count(entry.part);
    found_.push_back(std::move(entry));
  }
}

void RadioOutbox::move_aside(const std::string& reason) {
  db_.reset();
  const std::string stem = path_ + ".corrupt-" + aside_time_text(common::clock().now());
  std::string aside = stem;
  std::error_code ec;
  for (int n = 2; fs::exists(aside, ec); ++n) aside = stem + "-" + std::to_string(n);
  fs::rename(path_, aside, ec);
  if (ec) throw RadioDbError("the outbox " + path_ + " cannot be read (" + reason + ") nor moved aside: " + ec.message());
  // The journal goes with its database, under the name SQLite looks for next to the copy.
  std::error_code ignored;
  if (fs::exists(path_ + "-wal", ignored)) fs::rename(path_ + "-wal", aside + "-wal", ignored);
  fs::remove(path_ + "-shm", ignored);
  moved_aside_ = aside;
  logger_.error("The outbox {} cannot be read ({}); moved it aside as {} and starting with an empty one.", path_,
                reason, aside);
}

std::atomic<std::size_t>& RadioOutbox::count(OutboxPart part) {
  return part == OutboxPart::live ? live_count_ : history_count_;
}

std::size_t RadioOutbox::size(OutboxPart part) const {
  return (part == OutboxPart::live ? live_count_ : history_count_).load(std::memory_order_relaxed);
}

bool RadioOutbox::due(std::optional<common::UtcTime>& last, common::UtcTime now) {
  if (last && now - *last < FULL_LOG_INTERVAL) return false;
  last = now;
  return true;
}

std::optional<std::int64_t> RadioOutbox::add(OutboxPart part, const OutboxLabel& label, std::string_view task) {
  const std::size_t capacity = part == OutboxPart::live ? options_.live_capacity : options_.history_capacity;
  std::lock_guard lock(mutex_);
  const common::UtcTime now = common::clock().now();
  if (count(part).load() >= capacity) {
    if (due(last_full_line_[index_of(part)], now)) logger_.warning("Outbox is full ({}).", part_name(part));
    return std::nullopt;
  }
  try {
    auto insert = db_->prepare(kInsert);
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
  try {
    db_->prepare(kDelete).bind_int64(1, id).step();
    if (db_->changes() > 0) --count(part);
  } catch (const RadioDbError& e) {
    logger_.error("Cannot remove a task from the outbox; it will be sent again at the next start. {}", e.what());
  }
}

std::vector<OutboxEntry> RadioOutbox::take_found() {
  std::lock_guard lock(mutex_);
  return std::exchange(found_, {});
}

}  // namespace mra::radiodb
