// The program directory's lock between processes: held by a child, refused here with the
// child named; freed by the kernel when the child is killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "service/errors.h"
#include "service/instance_lock.h"
#include "temp_dir.h"

namespace mra::service {
namespace {

namespace fs = std::filesystem;

std::string refusal(const fs::path& dir) {
  try {
    (void)hold_instance_lock(dir, "console");
  } catch (const ServiceError& e) {
    return e.what();
  }
  return "(held)";
}

// A child that takes the lock, says whether it got it, and then holds it until it is killed:
// it is never left running, whatever the test asserts.
class Holder {
 public:
  explicit Holder(const fs::path& dir) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      char got = '0';
      try {
        static std::optional<InstanceLock> lock;
        lock.emplace(hold_instance_lock(dir, "service"));
        got = '1';
      } catch (...) {
      }
      (void)::write(ready[1], &got, 1);
      // Holds on until killed; the alarm ends it should the test's process die before it could.
      ::alarm(60);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = '0';
    // A child that died before writing closes the pipe: read returns 0.
    held_ = pid_ > 0 && ::read(ready[0], &got, 1) == 1 && got == '1';
    ::close(ready[0]);
  }
  ~Holder() { kill(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  pid_t pid() const { return pid_; }
  bool held() const { return held_; }
  // SIGKILL: nothing of the child's own runs; only the kernel can let the lock go.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

TEST(InstanceLockProcessTest, AnotherProcessesLockRefusesTheStartUntilThatProcessIsKilled) {
  const testing::TempDir dir("mra-lock-");
  Holder holder(dir.path);
  ASSERT_TRUE(holder.held());
  EXPECT_EQ(refusal(dir.path), "another agent already runs from " + dir.path.string() + " (process " +
                                   std::to_string(holder.pid()) + ", service); stop it first");
  holder.kill();
  EXPECT_EQ(refusal(dir.path), "(held)");
}

// flock(1) in an administrator's script, say: the file is held, whatever it holds.
TEST(InstanceLockProcessTest, AFileAnotherProgramLockedRefusesTheStartWithoutNamingAProcess) {
  const testing::TempDir dir("mra-lock-");
  const fs::path file = dir.path / INSTANCE_LOCK_FILE;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(refusal(dir.path), "another agent already runs from " + dir.path.string() + "; stop it first");
  ::close(fd);
  EXPECT_EQ(refusal(dir.path), "(held)");
}

// Root may run the console in a directory the service's account can write to: a link under the
// lock file's name is refused, and what it points to is left alone.
TEST(InstanceLockProcessTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
  const testing::TempDir dir("mra-lock-");
  const fs::path target = dir.path / "elsewhere";
  std::ofstream(target) << "keep me\n";
  fs::create_symlink(target, dir.path / INSTANCE_LOCK_FILE);
  const std::string text = refusal(dir.path);
  EXPECT_EQ(text.rfind("cannot open the lock file " + (dir.path / INSTANCE_LOCK_FILE).string() + ": ", 0), 0u) << text;
  EXPECT_EQ(testing::file_bytes(target), "keep me\n");
}

}  // namespace
}  // namespace mra::service
