// The systemd host's watchdog against a datagram socket standing in for systemd's.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "service/service_host.h"

namespace mra::service {
namespace {

class NotifySocket {
 public:
  NotifySocket() : path_(::testing::TempDir() + "/notify-" + std::to_string(::getpid())) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval limit{5, 0};  // a missing datagram fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  std::string receive() {
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class Environment {
 public:
  // Made and ended on the test's own thread while no other thread reads the environment.
  Environment(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  }
  ~Environment() { ::unsetenv(name_); }  // NOLINT(concurrency-mt-unsafe)

 private:
  const char* name_;
};

TEST(SystemdHost, PingsTheWatchdogThatSystemdAsksFor) {
  NotifySocket socket;
  Environment notify("NOTIFY_SOCKET", socket.path());
  Environment usec("WATCHDOG_USEC", "60000000");
  Environment pid("WATCHDOG_PID", std::to_string(::getpid()));
  const auto host = make_platform_service_host();
  EXPECT_EQ(host->watchdog_interval(), std::chrono::seconds(60));
  host->ping_watchdog();
  EXPECT_EQ(socket.receive(), "WATCHDOG=1");
}

TEST(SystemdHost, WithoutWatchdogSecThereIsNoWatchdog) {
  NotifySocket socket;
  Environment notify("NOTIFY_SOCKET", socket.path());
  ::unsetenv("WATCHDOG_USEC");  // NOLINT(concurrency-mt-unsafe): the test's thread alone
  EXPECT_EQ(make_platform_service_host()->watchdog_interval(), std::nullopt);
  // Another process's watchdog is not ours.
  Environment usec("WATCHDOG_USEC", "60000000");
  Environment pid("WATCHDOG_PID", std::to_string(::getpid() + 1));
  EXPECT_EQ(make_platform_service_host()->watchdog_interval(), std::nullopt);
}

}  // namespace
}  // namespace mra::service
