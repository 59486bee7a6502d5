/*
 * Log file sinks that swap the file under the writer: by size, by time, or when something else
 * moved it. spdlog's base_sink holds its mutex while it calls sink_it_ and flush_, so the members
 * and the rotation steps need no lock of their own. Each sink decides before writing a record
 * whether the file must change, so the record that triggers a change lands in the new file. Every
 * swap closes the file first and then opens the configured name again without truncating.
 */
#include "common/log_file_sinks.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/platform.h"

namespace mra::log {

namespace fs = std::filesystem;

namespace {

// The device and file index of the file under that name now.
std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_of(const std::string& path) {
  const auto stamp = common::platform::file_stamp(path);
  if (!stamp) return std::nullopt;
  return std::pair{stamp->device, stamp->index};
}

// Renames `from` to `to`, replacing `to`; a failure leaves both as they are, and the caller
// keeps writing to the file it has.
void replace_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (!fs::exists(from, ec)) return;
  fs::remove(to, ec);
  fs::rename(from, to, ec);
}

// "2026-12-15", or "2026-12-15_10" for hourly files.
bool is_date_suffix(std::string_view s, bool hourly) {
  const std::string_view shape = hourly ? "dddd-dd-dd_dd" : "dddd-dd-dd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

RotatingFileSink::RotatingFileSink(std::string filename, std::size_t max_bytes, int backup_count,
                                   bool truncate)
    : filename_(std::move(filename)), max_bytes_(max_bytes), backup_count_(backup_count) {
  // A size-limited file is always appended to, whatever the mode, so that a restart does not
  // wipe the newest lines.
  file_.open(filename_, truncate && max_bytes_ == 0);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  // Formatting comes first because the test needs the record's final size: with a limit of 1000, a
  // file of 950 bytes and a record of 50 reach 1000, so the file is rotated before the write.
  if (max_bytes_ > 0 && backup_count_ > 0 && file_.size() + formatted.size() >= max_bytes_) rotate();
  file_.write(formatted);
}

void RotatingFileSink::flush_() { file_.flush(); }

// Called only with a backup count above 0.
void RotatingFileSink::rotate() {
  file_.close();
  // Runs from the highest number down, so each target has already moved on: with three backups, .2
  // goes to .3, then .1 to .2. Counting upwards would overwrite .2 before it was moved.
  for (int i = backup_count_ - 1; i > 0; --i) {
    replace_file(filename_ + "." + std::to_string(i), filename_ + "." + std::to_string(i + 1));
  }
  replace_file(filename_, filename_ + ".1");
  file_.open(filename_, false);
}

// An interval below 1 counts as 1. interval_seconds_ is computed from the parameter, as the member
// interval_ is declared after it and not yet set at that point.
TimedRotatingFileSink::TimedRotatingFileSink(std::string filename, When when, int interval,
                                             int backup_count, bool utc)
    : filename_(std::move(filename)),
      when_(when),
      interval_seconds_(static_cast<std::time_t>(when == When::hour ? 3600 : 86400) * std::max(interval, 1)),
      interval_(std::max(interval, 1)),
      backup_count_(backup_count),
      utc_(utc) {
  // An existing file continues the period in which it was last written.
  const auto stamp = common::platform::file_stamp(filename_);
  // The stamp is in nanoseconds, the rollover in seconds. Starting from the last write makes a
  // file left from yesterday roll over with the first record after a restart.
  const std::time_t start =
      stamp ? static_cast<std::time_t>(stamp->modified_ns / 1'000'000'000)
          : std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                common::clock().now()));
  rollover_at_ = compute_rollover(start);
  // Comes after the stamp is read: opening creates a missing file, which would then look like an
  // existing one.
  file_.open(filename_, false);
}

std::tm TimedRotatingFileSink::broken_down(std::time_t t) const {
  return utc_ ? common::platform::utc_tm(t) : common::platform::local_tm(t);
}

// Hour and day periods run from the given moment and are not aligned to the clock. For midnight,
// 10:15:30 is 36930 seconds into the day; taking them off and adding 86400 gives the next
// midnight, and an interval of 2 adds one more day.
std::time_t TimedRotatingFileSink::compute_rollover(std::time_t now) const {
  if (when_ != When::midnight) return now + interval_seconds_;
  const std::tm tm = broken_down(now);
  const std::time_t since_midnight = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return now - since_midnight + 86400 + static_cast<std::time_t>(interval_ - 1) * 86400;
}

void TimedRotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  // Uses the record's time, not the clock, so the choice of file agrees with the time the record
  // carries.
  const std::time_t now = std::chrono::system_clock::to_time_t(msg.time);
  if (now >= rollover_at_) rotate(now);
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  file_.write(formatted);
}

void TimedRotatingFileSink::flush_() { file_.flush(); }

void TimedRotatingFileSink::rotate(std::time_t now) {
  file_.close();
  // Start of the period that ended: a daily rollover due at midnight on 2026-12-16 names the file
  // 2026-12-15, even if the next record comes days later.
  const std::tm period = broken_down(rollover_at_ - interval_seconds_);
  char suffix[32];
  // These formats must agree with the shapes in is_date_suffix, or delete_old_backups would no
  // longer recognise the files.
  std::strftime(suffix, sizeof suffix, when_ == When::hour ? "%Y-%m-%d_%H" : "%Y-%m-%d", &period);
  replace_file(filename_, filename_ + "." + suffix);
  // Runs after the rename, so the file just put aside counts towards the limit.
  if (backup_count_ > 0) delete_old_backups();
  file_.open(filename_, false);
  rollover_at_ = compute_rollover(now);
  while (rollover_at_ <= now) rollover_at_ += interval_seconds_;
}

void TimedRotatingFileSink::delete_old_backups() {
  const fs::path base(filename_);
  const std::string prefix = base.filename().string() + ".";
  std::vector<fs::path> backups;
  std::error_code ec;
  // A bare file name has an empty parent path, which cannot be listed, so the current directory is
  // named explicitly.
  const fs::path dir = base.has_parent_path() ? base.parent_path() : fs::path(".");
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Other files that share the prefix, such as agent.log.1 or agent.log.old, fail the date test
    // and are left alone.
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        is_date_suffix(std::string_view(name).substr(prefix.size()), when_ == When::hour)) {
      backups.push_back(it->path());
    }
  }
  if (backups.size() <= static_cast<size_t>(backup_count_)) return;
  std::sort(backups.begin(), backups.end());  // dated names sort oldest first
  // With nine backups and a count of 7, indexes 0 and 1, the two oldest, are removed. A file that
  // cannot be removed is passed over.
  for (size_t i = 0; i + static_cast<size_t>(backup_count_) < backups.size(); ++i) fs::remove(backups[i], ec);
}

WatchedFileSink::WatchedFileSink(std::string filename, bool truncate)
    : filename_(std::move(filename)) {
  file_.open(filename_, truncate);
  identity_ = identity_of(filename_);
}

// Looks the name up for each record, as an outside rename gives no other sign. A missing file also
// leads to a reopen, which creates it again.
void WatchedFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  const auto now = identity_of(filename_);
  if (!now || now != identity_) {
    file_.close();
    file_.open(filename_, false);
    // Stored anew after the reopen; with the old identity kept, every later record would reopen
    // the file.
    identity_ = identity_of(filename_);
  }
  spdlog::memory_buf_t formatted;
  formatter_->format(msg, formatted);
  file_.write(formatted);
}

void WatchedFileSink::flush_() { file_.flush(); }

}  // namespace mra::log
