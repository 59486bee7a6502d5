#pragma once

#include <memory>

#include <spdlog/formatter.h>

namespace mra::log {

// Renders each record as one JSON object on one line, for log shippers:
//   {"time": "2026-12-18T11:15:00.123+01:00", "level": "INFO", "logger": "movraradioagent",
//    "thread": "MainThread", "message": "...", "radio_id": "...", "task_kind": "..."}
// The time is local, with its offset from UTC. radio_id and task_kind are there only while the
// writing thread has them in its log context. Newlines and control characters in the message
// are escaped, and bytes that are not UTF-8 become U+FFFD, so every line parses.
class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

}  // namespace mra::log
