// The Windows installer under wine's msiexec, as a fleet deploys it: a silent install with a
// settings file and a start, an upgrade to the next version while the service runs and events
// wait in the outbox, a repair, an uninstall. Runs only where scripts/windows test hands over
// the two installers (MRA_E2E_WINDOWS_MSI and MRA_E2E_WINDOWS_MSI_NEXT).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>

#include "e2e_fixture.h"

namespace mra::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::optional<std::string> env_path(const char* name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read on the test's own thread, before any child starts
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The path as wine's programs see it: the root is drive Z:.
std::string windows_path(const fs::path& p) {
  std::string text = "Z:" + p.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

class WindowsInstallerE2eTest : public E2eTest {
 protected:
  void SetUp() override {
    msi_ = env_path("MRA_E2E_WINDOWS_MSI");
    next_msi_ = env_path("MRA_E2E_WINDOWS_MSI_NEXT");
    if (!windows_agent() || !msi_ || !next_msi_) {
      GTEST_SKIP() << "tests the Windows installers under wine (scripts/windows test)";
    }
  }

  // The service's state as `status` tells it: 0 running, 3 not running, 4 not installed.
  int service_status() {
    if (!fs::exists(prog_ / "movra-radio-agent.exe")) return run_wine({"sc", "query", "movraradioagent"}).first == 0 ? 3 : 4;
    ChildProcess& run = start_agent({"status"});
    return run.wait_exit(60s).value_or(-1);
  }

  // The shipped bundle cannot know the sink's test CA: put it in after each installer run, which
  // brings the shipped one back.
  void trust_sink() { fs::copy_file(dir_ / "sink-ca.pem", prog_ / "lib" / "cacert.pem", fs::copy_options::overwrite_existing); }

  int handled_fixes() const {
    const std::string log = read_text(prog_ / "agent.log");
    int count = 0;
    for (auto at = log.find("Handling DeviceLocationChanged for"); at != std::string::npos;
         at = log.find("Handling DeviceLocationChanged for", at + 1)) {
      ++count;
    }
    return count;
  }

  std::optional<std::string> msi_;
  std::optional<std::string> next_msi_;

 public:
  // Whatever fails in a test, neither the product nor the service outlives it in the shared
  // wine prefix.
  void uninstall_quietly(const std::string& msi) {
    run_wine({"msiexec", "/x", msi, "/qn"});
    run_wine({"sc", "delete", "movraradioagent"});
  }
};

TEST_F(WindowsInstallerE2eTest, ASilentInstallRunsAndAnUpgradeKeepsItRunningWithItsSettingsAndOutbox) {
  constexpr int kFixes = 20;
  start_sink(dir_ / "sink-ca.pem");
  // Movra refuses until after the upgrade: the fixes wait in the outbox through it.
  set_faults({{"refuse", true}});
  std::vector<Json> scenario = {{{"wait", "login"}}};
  const auto t0 = Clock::now();
  for (int i = 0; i < kFixes; ++i) {
    scenario.push_back(event_step(1.0 + 0.02 * i, "DeviceLocationChanged",
                                  {{"GPSData", Json::array({fix_json(1 + i % 10, 60.1 + 0.001 * i, 24.9,
                                                                     t0 + std::chrono::seconds(i))})}}));
  }
  start_sim(scenario);
  // The settings travel as a file; the program directory does not exist yet.
  fs::create_directories(prog_);
  write_settings("", "\n[agent]\noutbox = on\n");
  const fs::path deployed = dir_ / "deploy-settings.ini";
  fs::rename(prog_ / "settings.ini", deployed);
  fs::remove_all(prog_);
  const std::string settings_text = read_text(deployed);
  const std::string target = "INSTALLDIR=" + windows_path(prog_) + "\\";

  auto [installed, install_out] = run_wine({"msiexec", "/i", *msi_, "/qn", target,
                                            "SETTINGS_FILE=" + windows_path(deployed), "START_SERVICE=1"});
  struct Uninstall {
    WindowsInstallerE2eTest& test;
    std::string msi;
    ~Uninstall() { test.uninstall_quietly(msi); }
  } uninstall{*this, *next_msi_};
  ASSERT_EQ(installed, 0) << install_out;
  trust_sink();
  EXPECT_EQ(read_text(prog_ / "settings.ini"), settings_text) << "SETTINGS_FILE became settings.ini";
  EXPECT_EQ(service_status(), 0) << "START_SERVICE=1 started it";
  ASSERT_TRUE(poll_until(60s, [&] { return handled_fixes() >= kFixes; })) << read_text(prog_ / "agent.log");

  auto [upgraded, upgrade_out] = run_wine({"msiexec", "/i", *next_msi_, "/qn"});
  ASSERT_EQ(upgraded, 0) << upgrade_out;
  trust_sink();
  EXPECT_EQ(service_status(), 0) << "the upgrade left it running";
  EXPECT_EQ(read_text(prog_ / "settings.ini"), settings_text) << "the upgrade kept the settings";

  set_faults({{"refuse", false}});
  ASSERT_TRUE(poll_until(90s, [&] { return delivered_position_times().size() >= static_cast<size_t>(kFixes); }))
      << delivered_position_times().size() << " of " << kFixes << "\n"
      << read_text(prog_ / "agent.log");
  EXPECT_TRUE(poll_until(30s, [&] { return !bodies("heartbeat").empty(); })) << "heartbeats";

  // A repair, as "msiexec /fa" and Apps & features ask for it (wine's msiexec takes this form).
  auto [repaired, repair_out] = run_wine({"msiexec", "/i", *next_msi_, "/qn", "REINSTALL=ALL", "REINSTALLMODE=amus"});
  EXPECT_EQ(repaired, 0) << repair_out;
  trust_sink();
  EXPECT_EQ(service_status(), 0) << "the repair left it running";

  auto [removed, remove_out] = run_wine({"msiexec", "/x", *next_msi_, "/qn"});
  EXPECT_EQ(removed, 0) << remove_out;
  EXPECT_EQ(service_status(), 4) << "the uninstall removed the service";
  EXPECT_FALSE(fs::exists(prog_ / "movra-radio-agent.exe"));
  for (const char* kept : {"settings.ini", "agent.log", "radio-outbox", "radio-statusdb"}) {
    EXPECT_TRUE(fs::exists(prog_ / kept)) << kept << " is the site's, kept by the uninstall";
  }
}

}  // namespace
}  // namespace mra::e2e
