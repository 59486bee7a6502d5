#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace mra::e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Secrets the tests hand the programs; none may appear in any output.
inline constexpr const char* TOKEN = "e2e-T0ken-9f3c1a";
inline constexpr const char* PASSWORD = "e2e-Pa55%w0rd-7b2d";

// Vendor values for scenario events.
Json date_json(std::chrono::system_clock::time_point t);
Json enum_json(const char* name, int value);
Json fix_json(int device_id, double lat, double lon, std::chrono::system_clock::time_point t);
Json device_json(int id, int device_state, int ui_state, const Json& fix);
Json event_step(double at, const char* event, Json args);

// Microseconds since the epoch of a time text ("2024-03-05T07:08:09.120000+00:00").
long long time_text_us(const std::string& text);

// The Windows program directory that scripts/windows test hands over in MRA_E2E_WINDOWS_PROGRAM:
// the tests then run that agent under wine (in the WINEPREFIX of the environment) in place of
// the native one, against the same native simulator and sink. Nothing when it is not set.
std::optional<std::filesystem::path> windows_program();

// The source tree's packaging/monitoring: the alert rules and the dashboard.
std::filesystem::path monitoring_dir();

// The port of the agent's status endpoint, from its console log ("Status endpoint listening on
// 127.0.0.1:PORT"); nothing when the agent ended or did not say within 20 s.
std::optional<int> status_port(ChildProcess& agent);

// One test's world: a scratch program directory with a copy of the agent and the SDK
// modules, movra-sink (its CA is the agent's lib/cacert.pem), dispatch-sim, the agent. Every
// child is killed at the end if it is still running, and every output is searched for the
// secrets.
class E2eTest : public ::testing::Test {
 public:
  // Whether this run tests the Windows agent under wine.
  static bool windows_agent() { return windows_program().has_value(); }

 protected:
  E2eTest();
  ~E2eTest() override;
  void TearDown() override;

  // The program directory: the agent, trbonet/lib without `missing_module` ("" for all), lib/.
  void make_program_dir(const std::string& missing_module = "");
  // movra-sink with fault control, logging to `log_name` in the test's folder; its CA goes to
  // `ca_out`, by default the program directory's lib/cacert.pem. The agent's settings name the
  // last one started.
  void start_sink(const std::filesystem::path& ca_out = {}, const std::string& log_name = "sink.jsonl");
  // dispatch-sim on `port` (0: a free one) playing the scenario lines, with a fleet of `radios`.
  ChildProcess& start_sim(const std::vector<Json>& scenario, int port = 0, int radios = 10);
  // settings.ini for the sink and the simulator, with extra "movra_service" lines and root
  // logging at `log_level` to agent.log and the console; `json_file_log` writes agent.log as
  // JSON lines.
  void write_settings(const std::string& movra_service_extra = "", const std::string& trbonet_extra = "",
                      const std::string& log_level = "DEBUG", bool json_file_log = false);
  // The agent, from a working directory other than the program directory; `env` is set on top
  // of the test's environment (VQR_SETTINGS, say, which is otherwise removed).
  ChildProcess& start_agent(const std::vector<std::string>& args,
                            const std::map<std::string, std::optional<std::string>>& env = {});

  // A Windows program under wine (msiexec, sc) to its end, from the test's folder: its exit
  // status (-1 when it did not end in `limit`) and its output.
  std::pair<int, std::string> run_wine(const std::vector<std::string>& args,
                                       std::chrono::seconds limit = std::chrono::seconds(120));
  // Makes the CA certificate in `ca_pem` a root of the agent's system store: for the Windows
  // agent in the wine prefix's machine root store (where Group Policy puts corporate roots;
  // taken out again when the test ends); for the native agent the system bundle OpenSSL reads,
  // through the environment this returns for start_agent.
  std::map<std::string, std::optional<std::string>> trust_as_system_root(const std::filesystem::path& ca_pem);

  void set_faults(const Json& faults);
  // The sink's log lines and, among them, the posted bodies of each kind.
  std::vector<Json> sink_records() const;
  std::vector<Json> bodies(const std::string& message_key) const;
  // The recorded times (microseconds) of the position observations posted and answered 200.
  std::set<long long> delivered_position_times() const;

  std::filesystem::path dir_;
  std::filesystem::path prog_;
  int sink_port_ = 0;
  int control_port_ = 0;
  int sim_port_ = 0;
  std::vector<std::unique_ptr<ChildProcess>> children_;
  std::vector<ChildProcess*> agents_;

 private:
  ChildProcess& spawn(const std::string& name, std::vector<std::string> argv, const std::filesystem::path& cwd,
                      const std::map<std::string, std::optional<std::string>>& env = {});
  // A wine command (reg, say) to its end; its exit status.
  int run_wine(const std::string& name, const std::vector<std::string>& args);
  int spawn_count_ = 0;
  // Registry keys of roots added to the wine prefix's store.
  std::vector<std::string> system_roots_;
};

}  // namespace mra::e2e
