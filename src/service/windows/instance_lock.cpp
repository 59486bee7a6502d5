// The program directory's lock as Windows keeps it: a byte range locked with LockFileEx, which
// belongs to the handle, so a second handle to the file, in this process or another, is refused
// while the first stays open. The system unlocks it when the holder's process ends, however it
// ends. A file lock rather than a named mutex: it keeps the same rule as on Linux, and a
// service and a console in different sessions see the same file.
#include <windows.h>

#include "common/windows/wide_text.h"
#include "service/errors.h"
#include "service/instance_lock.h"

namespace mra::service {

namespace {

// Windows locks are mandatory: nobody else may read a locked range. The lock sits past the
// record, so that a second start can still read who holds it.
constexpr DWORD LOCK_OFFSET = 1 << 20;

OVERLAPPED at(DWORD offset) {
  OVERLAPPED o{};
  o.Offset = offset;
  return o;
}

class WindowsLockedFile final : public LockedFile {
 public:
  explicit WindowsLockedFile(HANDLE h) : h_(h) {}
  ~WindowsLockedFile() override {
    if (locked_) {
      // Closing the handle would unlock too, but only "when the system gets to it"; a restart
      // right after the stop must find the range free.
      OVERLAPPED o = at(LOCK_OFFSET);
      ::UnlockFileEx(h_, 0, 1, 0, &o);
    }
    ::CloseHandle(h_);
  }
  WindowsLockedFile(const WindowsLockedFile&) = delete;
  WindowsLockedFile& operator=(const WindowsLockedFile&) = delete;

  void set_locked() { locked_ = true; }

 private:
  HANDLE h_;
  bool locked_ = false;
};

// The start of the file: a record is one short line.
std::string read_head(HANDLE h) {
  char buffer[256];
  DWORD n = 0;
  OVERLAPPED o = at(0);
  if (::ReadFile(h, buffer, sizeof buffer, &n, &o) == 0) return {};
  return std::string(buffer, n);
}

}  // namespace

LockAttempt lock_file(const std::filesystem::path& path, const std::string& record) {
  // Shared for reading and writing, so that a second start can open it to try the lock and read
  // the record; not for deleting, so that nobody removes it from under the holder and lets a
  // second agent lock a new file of the same name.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw ServiceError("cannot open the lock file " + path.string() + ": " +
                       common::windows::error_text(::GetLastError()));
  }
  auto file = std::make_unique<WindowsLockedFile>(h);
  OVERLAPPED range = at(LOCK_OFFSET);
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range) == 0) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_LOCK_VIOLATION) return {nullptr, read_head(h)};
    throw ServiceError("cannot lock " + path.string() + ": " + common::windows::error_text(e));
  }
  file->set_locked();
  DWORD written = 0;
  OVERLAPPED start = at(0);
  // Written from the start, then cut after it: a longer record of an earlier holder goes.
  if (::WriteFile(h, record.data(), static_cast<DWORD>(record.size()), &written, &start) == 0 ||
      written != record.size() ||
      ::SetFilePointer(h, static_cast<LONG>(written), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
      ::SetEndOfFile(h) == 0) {
    throw ServiceError("cannot write the lock file " + path.string() + ": " +
                       common::windows::error_text(::GetLastError()));
  }
  return {std::move(file), {}};
}

}  // namespace mra::service
