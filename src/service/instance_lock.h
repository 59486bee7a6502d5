#pragma once

#include <filesystem>
#include <memory>
#include <string>

// One agent per program directory. Two would both log in to the dispatch server, post every
// event twice and share the status store and the outbox; so the console and the service take
// the directory's lock before they build anything, and a second start is refused with the
// first one named. `check`, `status` and the service commands leave the lock alone: they must
// work beside the running agent.
namespace mra::service {

// In the program directory, beside the status store.
inline constexpr const char* INSTANCE_LOCK_FILE = "movra-radio-agent.lock";

// The lock file open and locked, as the system's part (posix/ or windows/instance_lock.cpp)
// holds it; the lock ends with the object.
class LockedFile {
 public:
  LockedFile() = default;
  virtual ~LockedFile() = default;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
};

// A program directory's lock, held by this process until destroyed. The system drops it with
// the process however that ends (a kill, a crash), so a file left behind never keeps the next
// start out.
class InstanceLock {
 public:
  explicit InstanceLock(std::unique_ptr<LockedFile> file) : file_(std::move(file)) {}

 private:
  std::unique_ptr<LockedFile> file_;
};

// Takes the lock of `program_dir` for this process, which runs as `mode` ("console",
// "service"), and writes its process ID and mode into the lock file for the message a second
// start gets. Throws ServiceError "another agent already runs from <dir> (process <id>, <mode>);
// stop it first" while another process holds the lock, and with the system's reason when the
// lock file cannot be opened, locked or written.
InstanceLock hold_instance_lock(const std::filesystem::path& program_dir, const std::string& mode);

// The refusal for a directory whose lock another process holds, with what that process wrote
// into the lock file; the process is named only when its record can be read.
std::string already_running_text(const std::filesystem::path& program_dir, const std::string& record);

// What the system's part does. Opens `path`, creating it, and locks it without waiting for
// another holder; holding it, replaces the file's text with `record`. While another open of the
// file holds the lock, returns no file and that holder's text. Throws ServiceError with the
// system's reason when the file cannot be opened, locked or written.
struct LockAttempt {
  std::unique_ptr<LockedFile> held;
  std::string holder_record;
};
LockAttempt lock_file(const std::filesystem::path& path, const std::string& record);

}  // namespace mra::service
