#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "common/log.h"
#include "common/time_text.h"
#include "radiodb/sqlite_connection.h"

namespace mra::radiodb {

// A radio id as the device record holds it: a number, or text.
using RadioId = std::variant<std::int64_t, std::string>;
// The decimal digits of a number id, or the text id as it is.
std::string radio_id_text(const RadioId& radio_id);

// A time without zone, which cannot be placed on the UTC time line.
using NaiveTime = std::chrono::local_time<std::chrono::microseconds>;

// The time handed to set_radio_ts: a UTC time, or something that cannot be recorded (a time
// without zone, or no time at all).
class EventTime {
 public:
  EventTime(common::UtcTime t) : value_(t) {}  // NOLINT: implicit on purpose
  EventTime(const common::DateValue& t);        // NOLINT: no date -> no time
  EventTime(NaiveTime t) : value_(t) {}         // NOLINT
  EventTime(std::nullopt_t) {}                  // NOLINT

  std::optional<common::UtcTime> utc() const;
  // How the time reads in the warning: time text, "2024-03-05 07:08:09" without zone, or "None".
  std::string text() const;

 private:
  std::variant<std::monostate, common::UtcTime, NaiveTime> value_;
};

// What the store holds for one radio.
struct RadioStatus {
  std::string radio_id;
  common::UtcTime latest_time;
  bool operator==(const RadioStatus&) const = default;
};

struct RadioDbOptions {
  // How long an operation waits for a file held locked by another process before failing.
  std::chrono::milliseconds busy_timeout{5000};
  // A ceiling on the file's size in pages; 0 leaves it to the disk.
  long long max_page_count = 0;
};

// Seconds since 1970-01-01T00:00:00 UTC as a double, microseconds as the fraction.
double to_seconds(common::UtcTime t);
// The reverse, rounded to the nearest microsecond, ties to the even one. Throws RadioDbError
// for a value outside years 1 to 9999.
common::UtcTime from_seconds(double seconds);

// The time of the latest handled event of every radio, kept in the SQLite file
// "radio-statusdb", with the greatest of them held in memory for the heartbeat. One lock
// serialises the file operations, each of which opens its own connection and closes it before
// returning; a failed operation leaves the file as it was and throws RadioDbError.
//
// The file is in WAL journal mode. The connection that created the table stays open, idle,
// for the store's life: while it is open the WAL index stays in memory, so a connection that
// closes is never the last one, which would copy the WAL back into the file and flush it on
// every operation (or, with that turned off, rebuild the index from the whole WAL on every
// open). It never runs a statement after start.
//
// A file that is not a database or is corrupt is moved aside at start as
// "<file>.corrupt-<UTC time>" (its WAL with it) and a new store begins, so that a damaged file
// cannot keep the agent from starting. Any other failure (held locked, no permission, a full
// disk) fails the start and leaves the file as it is.
class MovraRadioDB {
 public:
  static constexpr const char* DB_FILENAME = "radio-statusdb";

  // A store on the given file: creates the table if needed and reads the greatest time.
  // Converts a file in the rollback journal mode to WAL; moves an unusable file aside.
  explicit MovraRadioDB(std::string path, RadioDbOptions options = {});
  MovraRadioDB(const MovraRadioDB&) = delete;
  MovraRadioDB& operator=(const MovraRadioDB&) = delete;

  SqliteConnection connection() const;
  void initializedb();
  // Records `dt` for the radio unless its row already holds an equal or later time. A time that
  // cannot be converted gives a warning and records nothing; an absent radio id throws.
  void set_radio_ts(const std::optional<RadioId>& radio_id, const EventTime& dt);
  std::optional<RadioStatus> get_radio_ts(const RadioId& radio_id);
  // The greatest time known, without waiting for the file.
  common::UtcTime get_latest_timestamp() const;
  // The greatest time in the file, or the earliest representable time when it has no rows.
  common::UtcTime _get_latest_timestamp();

  const std::string& path() const { return path_; }

  log::Logger& logger;

 private:
  void raise_latest(common::UtcTime t);
  // initializedb and _get_latest_timestamp, after moving an unusable file aside if needed.
  void open_store();

  std::string path_;
  RadioDbOptions options_;
  std::mutex _lock;
  std::optional<SqliteConnection> keeper_;  // see the class comment; guarded by _lock
  std::atomic<common::UtcTime> _latest_timestamp;
};

}  // namespace mra::radiodb
