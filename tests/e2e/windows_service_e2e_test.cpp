// The Windows program as a service of wine's Service Control Manager, installed, started,
// queried, stopped and removed through its own commands. Runs only where scripts/windows test
// hands over the Windows program; wine's server must stay up meanwhile (wineserver -p).
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e_fixture.h"

namespace mra::e2e {
namespace {

constexpr const char* EVENT_SOURCE =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\movraradioagent";

class WindowsServiceE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    if (!windows_agent()) GTEST_SKIP() << "tests the Windows program under wine (scripts/windows test)";
  }

 public:
  // One command of the program to its end: its exit status and standard output.
  std::pair<int, std::string> command(const std::string& verb) {
    for (int attempt = 1;; ++attempt) {
      ChildProcess& run = start_agent({verb});
      const auto status = run.wait_exit(60s);
      std::string output = run.out() + run.err();
      // The program prints its CA bundle line before anything else, whatever the command. A
      // run that printed nothing at all and failed never reached it: wine, now and then, as a
      // service's process ends at the same moment (seen once in about ten runs). Once more.
      if (attempt == 1 && output.empty() && status.value_or(-1) != 0) continue;
      return {status.value_or(-1), std::move(output)};
    }
  }

  // Whatever fails in a test, the service does not outlive it in the shared wine prefix.
  struct Removal {
    WindowsServiceE2eTest& test;
    ~Removal() {
      test.command("stop");
      test.command("remove");
    }
  };

  // The program directory, movra-sink, a dispatch-sim that lets the agent log in, and settings
  // for them with logging at INFO.
  void make_world() {
    make_program_dir();
    start_sink();
    start_sim({{{"wait", "login"}}});
    write_settings("", "", "INFO");
  }
};

TEST_F(WindowsServiceE2eTest, InstalledStartedStoppedAndRemovedThroughTheServiceManager) {
  make_world();
  const Removal removal{*this};

  auto [installed, install_out] = command("install");
  ASSERT_EQ(installed, 0) << install_out;
  EXPECT_NE(install_out.find("Installed the service movraradioagent"), std::string::npos) << install_out;
  EXPECT_NE(install_out.find("NT AUTHORITY\\LocalService"), std::string::npos) << install_out;
  // The event log's source names the program for its entries' texts.
  auto [registered, source] = run_wine({"reg", "query", EVENT_SOURCE});
  EXPECT_EQ(registered, 0) << source;
  for (const char* value : {"EventMessageFile", "CategoryMessageFile", "CategoryCount", "TypesSupported"}) {
    EXPECT_NE(source.find(value), std::string::npos) << value << " in\n" << source;
  }
  EXPECT_NE(source.find("movra-radio-agent.exe"), std::string::npos) << source;

  auto [started, start_out] = command("start");
  ASSERT_EQ(started, 0) << start_out;
  // A second install (a repair, an upgrade) updates the registration and leaves it running.
  auto [updated, update_out] = command("install");
  EXPECT_EQ(updated, 0) << update_out;
  EXPECT_NE(update_out.find("Updated the service movraradioagent"), std::string::npos) << update_out;
  auto [running, running_out] = command("status");
  EXPECT_EQ(running, 0) << running_out;
  EXPECT_NE(running_out.find("running"), std::string::npos) << running_out;

  // The service does the agent's work: it logs in and posts heartbeats.
  ASSERT_TRUE(poll_until(40s, [&] { return !bodies("heartbeat").empty(); })) << read_text(prog_ / "agent.log");
  EXPECT_EQ(bodies("heartbeat").front()["datasource"]["connected"], true);

  const auto asked = std::chrono::steady_clock::now();
  auto [stopped, stop_out] = command("stop");
  EXPECT_EQ(stopped, 0) << stop_out;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 15s);
  const std::string log = read_text(prog_ / "agent.log");
  EXPECT_NE(log.find("Stopping MovraRadioAgentApp"), std::string::npos) << log;
  auto [after_stop, after_stop_out] = command("status");
  EXPECT_EQ(after_stop, 3) << after_stop_out;
  EXPECT_NE(after_stop_out.find("stopped"), std::string::npos) << after_stop_out;

  auto [removed, remove_out] = command("remove");
  EXPECT_EQ(removed, 0) << remove_out;
  EXPECT_EQ(command("status").first, 4);
  EXPECT_NE(run_wine({"reg", "query", EVENT_SOURCE}).first, 0)
      << "the event log source outlived the service";
}

TEST_F(WindowsServiceE2eTest, AStartThatFailsEndsStoppedWithItsExitCode) {
  make_program_dir();
  start_sink();
  start_sim({{{"wait", "login"}}});
  write_settings("", "port = not-a-port");
  struct Removal {
    WindowsServiceE2eTest& test;
    ~Removal() { test.command("remove"); }
  } removal{*this};
  ASSERT_EQ(command("install").first, 0);
  auto [started, start_out] = command("start");
  EXPECT_EQ(started, 1) << start_out;
  EXPECT_NE(start_out.find("did not start"), std::string::npos) << start_out;
  auto [status, status_out] = command("status");
  EXPECT_EQ(status, 3) << status_out;
  EXPECT_NE(status_out.find("exit code 1"), std::string::npos) << status_out;
}

// The service keeps the rule of one agent per program directory: beside a running console its
// start fails as any failed start does; once the console is gone it starts.
TEST_F(WindowsServiceE2eTest, AStartBesideARunningConsoleFailsUntilTheConsoleIsGone) {
  make_world();
  const Removal removal{*this};
  ChildProcess& console = start_agent({"console"});
  ASSERT_TRUE(poll_until(40s, [&] { return !bodies("heartbeat").empty() || !console.running(); })) << console.err();
  ASSERT_TRUE(console.running()) << console.err();

  ASSERT_EQ(command("install").first, 0);
  auto [started, start_out] = command("start");
  EXPECT_EQ(started, 1) << start_out;
  EXPECT_NE(start_out.find("did not start"), std::string::npos) << start_out;
  auto [status, status_out] = command("status");
  EXPECT_EQ(status, 3) << status_out;
  EXPECT_NE(status_out.find("exit code 1"), std::string::npos) << status_out;
  EXPECT_TRUE(console.running()) << console.err();

  console.signal(SIGKILL);
  ASSERT_TRUE(console.wait_exit(10s).has_value());
  auto [restarted, restart_out] = command("start");
  EXPECT_EQ(restarted, 0) << restart_out;
}

TEST_F(WindowsServiceE2eTest, WithoutTheServiceManagerTheProgramSaysHowToRunIt) {
  make_program_dir();
  ChildProcess& agent = start_agent({});
  EXPECT_EQ(agent.wait_exit(30s), 1);
  EXPECT_NE(agent.err().find("movra-radio-agent console"), std::string::npos) << agent.err();
}

}  // namespace
}  // namespace mra::e2e
