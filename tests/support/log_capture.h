#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"

namespace mra::testing {

struct CapturedRecord {
  std::string logger;
  log::Level level;
  std::string message;
};

// Captures the records of one named logger (and of its descendants) for the life of the
// object; the logger's level is lowered to `level` meanwhile and restored afterwards.
class LogCapture {
 public:
  explicit LogCapture(const std::string& logger_name, log::Level level = log::Level::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> records() const;
  // "LEVEL message" per record, e.g. "WARNING Bad action, foo".
  std::vector<std::string> lines() const;
  // Messages of the records at exactly `level`.
  std::vector<std::string> messages(log::Level level) const;
  bool contains(const std::string& text) const;  // any message containing text
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  log::Logger& logger_;
  log::Level previous_level_;
};

}  // namespace mra::testing
