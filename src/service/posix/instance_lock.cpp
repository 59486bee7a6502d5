// The program directory's lock as flock(2) keeps it: on the open file description, so a
// second open of the file, in this process or another, is refused while the first stays open,
// and the kernel drops the lock when the last descriptor closes, a killed process's too.
// (fcntl's record locks belong to the process instead, and would let a second holder in the
// same process through.)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "service/errors.h"
#include "service/instance_lock.h"

namespace mra::service {

namespace {

std::string errno_text(int e) { return std::generic_category().message(e); }

class PosixLockedFile final : public LockedFile {
 public:
  explicit PosixLockedFile(int fd) : fd_(fd) {}
  ~PosixLockedFile() override { ::close(fd_); }
  PosixLockedFile(const PosixLockedFile&) = delete;
  PosixLockedFile& operator=(const PosixLockedFile&) = delete;

 private:
  int fd_;
};

// The start of the file: a record is one short line.
std::string read_head(int fd) {
  char buffer[256];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

LockAttempt lock_file(const std::filesystem::path& path, const std::string& record) {
  // The service's account may write to the program directory, and root may run the console:
  // a link planted under the lock file's name must not have root truncate what it points to.
  // Not inherited by a program the agent starts, which would keep the lock past the agent.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (fd < 0) {
    throw ServiceError("cannot open the lock file " + path.string() + ": " + errno_text(errno));
  }
  auto file = std::make_unique<PosixLockedFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw ServiceError("cannot use the lock file " + path.string() + ": it is not a regular file");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) return {nullptr, read_head(fd)};
    throw ServiceError("cannot lock " + path.string() + ": " + errno_text(e));
  }
  if (::ftruncate(fd, 0) != 0) {
    throw ServiceError("cannot write the lock file " + path.string() + ": " + errno_text(errno));
  }
  const ssize_t written = ::pwrite(fd, record.data(), record.size(), 0);
  if (written != static_cast<ssize_t>(record.size())) {
    // A short write of a few bytes is a full disk that has not said so yet.
    throw ServiceError("cannot write the lock file " + path.string() + ": " + errno_text(written < 0 ? errno : ENOSPC));
  }
  return {std::move(file), {}};
}

}  // namespace mra::service
