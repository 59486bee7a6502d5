// The stop signal while the agent waits on the dispatch server.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <string>

#include "e2e_fixture.h"

namespace mra::e2e {
namespace {

// A dispatch server that accepts the TCP connection and never says a word: the agent waits
// for its greeting.
class SilentServer {
 public:
  SilentServer() : listen_fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 4) != 0) {
      ADD_FAILURE() << "cannot listen";
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (client_fd_ >= 0) ::close(client_fd_);
    ::close(listen_fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // Accepts the agent's connection, waiting up to `timeout` of real time.
  bool accept_client(std::chrono::milliseconds timeout) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    if (client_fd_ >= 0) ::close(client_fd_);
    client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_fd_ >= 0;
  }

 private:
  int listen_fd_;
  int client_fd_ = -1;
  int port_ = 0;
};

long count_of(const std::string& text, const std::string& what) {
  long n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// SIGTERM while the agent waits for the greeting: the wait is cut short, the process exits
// within 2 s (systemd's stop timeout is 30 s, the greeting's own limit 10 s), status 0, and
// the application says once that it stops.
TEST_F(E2eTest, StopWhileTheDispatchServerNeverGreetsEndsWithinTwoSeconds) {
  make_program_dir();
  start_sink();
  SilentServer silent;
  sim_port_ = silent.port();
  write_settings();
  ChildProcess& agent = start_agent({"console"});
  ASSERT_TRUE(silent.accept_client(20s)) << agent.err();

  agent.signal(SIGTERM);
  const auto status = agent.wait_exit(2s);
  ASSERT_TRUE(status.has_value()) << "the agent did not exit within 2 s of SIGTERM";
  EXPECT_EQ(*status, 0);
  const std::string log = read_text(prog_ / "agent.log");
  EXPECT_EQ(count_of(log, "Stopping MovraRadioAgentApp"), 1) << log;
  EXPECT_NE(log.find("Connecting to TRBOnet..."), std::string::npos);
}

// A server that never greets ends each attempt at the greeting's limit (10 s), and the agent
// tries again after its back-off. A read that the end of the attempt could not wake once kept
// the Windows program in its first attempt for good.
TEST_F(E2eTest, AServerThatNeverGreetsEndsEachAttemptAndTheAgentTriesAgain) {
  make_program_dir();
  start_sink();
  SilentServer silent;
  sim_port_ = silent.port();
  write_settings();
  ChildProcess& agent = start_agent({"console"});
  ASSERT_TRUE(silent.accept_client(20s)) << agent.err();
  // 10 s for the greeting, 2 s of back-off, and room for a slow start under wine.
  ASSERT_TRUE(silent.accept_client(25s)) << "no second attempt\n" << read_text(prog_ / "agent.log");
  const std::string log = read_text(prog_ / "agent.log");
  EXPECT_NE(log.find("greeting timeout"), std::string::npos) << log;
  EXPECT_TRUE(agent.running());
}

// Ctrl+C twice while the agent waits for the greeting: the second ends the attempt at once, as
// the stop signal does, instead of when the greeting's limit (10 s) ends it. The log tells
// which: an attempt that ran to its limit logs the greeting timeout before the stop.
TEST_F(E2eTest, TwoConsoleInterruptsWhileTheDispatchServerNeverGreetsEndTheAttempt) {
  make_program_dir();
  start_sink();
  SilentServer silent;
  sim_port_ = silent.port();
  write_settings();
  ChildProcess& agent = start_agent({"console"});
  ASSERT_TRUE(silent.accept_client(20s)) << agent.err();

  agent.signal(SIGINT);
  ASSERT_TRUE(agent.wait_for_line("Another Keyboard Interrupt within 10 seconds will stop the program.", 5s))
      << agent.out();
  agent.signal(SIGINT);
  const auto status = agent.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the agent did not exit after the second interrupt";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(agent.out().find("Keyboard interrupt, in connection_monitor_loop. Stopping the MOVRA Agent."),
            std::string::npos)
      << agent.out();
  const std::string log = read_text(prog_ / "agent.log");
  EXPECT_EQ(count_of(log, "Stopping MovraRadioAgentApp"), 1) << log;
  EXPECT_EQ(log.find("greeting timeout"), std::string::npos) << log;
  EXPECT_EQ(count_of(log, "Connecting to TRBOnet..."), 1) << log;
}

}  // namespace
}  // namespace mra::e2e
