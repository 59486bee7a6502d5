#include "service/instance_lock.h"

#include <sstream>

#include "common/platform.h"
#include "service/errors.h"

namespace mra::service {

namespace {

// The holder's record as hold_instance_lock writes it: one line, "<process id> <mode>". A
// record read while the holder writes it (between its lock and its write) has no line end yet;
// that, or a file some other program holds, names nothing.
bool read_record(const std::string& record, long long& process, std::string& mode) {
  if (record.empty() || record.find('\n') != record.size() - 1) return false;
  std::istringstream in(record);
  std::string rest;
  if (!(in >> process >> mode) || in >> rest || process <= 0) return false;
  for (const char c : mode) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

std::string already_running_text(const std::filesystem::path& program_dir, const std::string& record) {
  std::string text = "another agent already runs from " + program_dir.string();
  long long process = 0;
  std::string mode;
  if (read_record(record, process, mode)) text += " (process " + std::to_string(process) + ", " + mode + ")";
  return text + "; stop it first";
}

InstanceLock hold_instance_lock(const std::filesystem::path& program_dir, const std::string& mode) {
  const std::string record = std::to_string(common::platform::process_id()) + " " + mode + "\n";
  LockAttempt attempt = lock_file(program_dir / INSTANCE_LOCK_FILE, record);
  if (!attempt.held) throw ServiceError(already_running_text(program_dir, attempt.holder_record));
  return InstanceLock(std::move(attempt.held));
}

}  // namespace mra::service
