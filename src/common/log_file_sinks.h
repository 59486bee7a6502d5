#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <chrono>
#include <mutex>
#include <string>

#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/base_sink.h>

namespace mra::log {

// A log file that is rotated by size with the backup names operators know: when the next
// record would take the file to `max_bytes` or beyond, agent.log becomes agent.log.1, the
// older backups move up one (agent.log.1 -> agent.log.2 ...) and the oldest past
// `backup_count` is dropped. No rotation when either number is 0.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingFileSink(std::string filename, std::size_t max_bytes, int backup_count, bool truncate = false);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void rotate();

  std::string filename_;
  std::size_t max_bytes_;
  int backup_count_;
  spdlog::details::file_helper file_;
};

// A log file that is rotated by time: the file keeps its name, and at each rollover it is
// renamed with the date of the period that just ended (agent.log.2026-12-15, or
// agent.log.2026-12-15_10 for hourly rotation); only the newest `backup_count` dated files are
// kept (all when 0). Rollover times come from the records' own times, so a quiet period
// rolls over with the next record.
class TimedRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  enum class When { hour, day, midnight };

  TimedRotatingFileSink(std::string filename, When when, int interval, int backup_count, bool utc);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::time_t compute_rollover(std::time_t now) const;
  std::tm broken_down(std::time_t t) const;
  void rotate(std::time_t now);
  void delete_old_backups();

  std::string filename_;
  When when_;
  std::time_t interval_seconds_;
  int interval_;
  int backup_count_;
  bool utc_;
  std::time_t rollover_at_ = 0;
  spdlog::details::file_helper file_;
};

// A log file that is opened again when it was moved or deleted under it (by an outside log
// rotation tool), so writes never go to a file nobody reads.
class WatchedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  WatchedFileSink(std::string filename, bool truncate);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  std::string filename_;
  // The device and file index of the file opened; nothing when it could not be looked at.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> identity_;
  spdlog::details::file_helper file_;
};

}  // namespace mra::log
