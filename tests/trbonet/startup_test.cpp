// Start-up with the assemblies of a copy of trbonet/lib. The modules load once per process, so
// each scenario runs in a fresh process of its own (a death test in the threadsafe style
// re-executes this program) and reports through its exit code and standard error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "common/settings_schema.h"
#include "log_capture.h"
#include "scripted_server.h"
#include "sdk/runtime/runtime.h"
#include "trbonet/assemblies.h"
#include "trbonet/errors.h"
#include "trbonet/trbonet.h"

namespace mra::trbonet {
namespace {

namespace fs = std::filesystem;
using J = testing::ScriptedServer::Json;

// A scenario's findings; finish() ends the process with them.
class Findings {
 public:
  // Collects the problem and goes on, so one run of a scenario reports all its failed checks. Code
  // after a failed check still runs and has to guard its own indexing.
  void check(bool ok, const std::string& what) {
    if (!ok) problems_.push_back(what);
  }
  [[noreturn]] void finish(const fs::path& cleanup) {
    // The error_code overload keeps a failed clean-up from throwing, which would hide the
    // findings.
    std::error_code ec;
    fs::remove_all(cleanup, ec);
    for (const auto& p : problems_) std::cerr << "PROBLEM: " << p << "\n";
    if (problems_.empty()) std::cerr << "SCENARIO OK\n";
    std::cerr.flush();
    // _Exit ends the process without running static destructors or exit handlers, so the loaded
    // modules are not torn down and cannot change the exit code. It need not flush streams either,
    // hence the flush before it.
    std::_Exit(problems_.empty() ? 0 : 1);
  }

 private:
  std::vector<std::string> problems_;
};

// The build's trbonet/lib copied to a fresh folder, without `missing` ("" for a full copy).
fs::path copy_libs_without(const std::string& missing) {
  // The process ID keeps scenarios that run at the same time in separate folders. A folder left by
  // an earlier process with the same ID is removed first.
  fs::path dir = fs::temp_directory_path() / ("mra-trbonet-lib-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(MRA_TEST_SDK_LIB_DIR)) {
    // Only the exact file name is left out: "NS.Time" skips NS.Time.so. For "" the comparison is
    // with ".so", which no module is called, so the copy is full.
    if (entry.path().filename() == missing + ".so") continue;
    fs::copy_file(entry.path(), dir / entry.path().filename());
  }
  return dir;
}

// rfind with position 0 tries a match at the start only, so the rest of a long text is not
// searched.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool any_starts_with(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (starts_with(l, prefix)) return true;
  }
  return false;
}

std::string full_name(const std::string& name) {
  return name + ", Version=4.8.0.926, Culture=neutral, PublicKeyToken=null";
}

// NS.Shared is required: loading must throw, name the assembly in the error and leave no bindings
// behind, while the assemblies that did load are still reported.
void without_ns_shared() {
  Findings f;
  const fs::path dir = copy_libs_without("NS.Shared");
  testing::LogCapture cap("trbonet.assemblies");
  ::testing::internal::CaptureStdout();
  // Stays empty when load_assemblies does not throw, so the comparison of the text below also
  // catches a missing exception.
  std::string error;
  try {
    load_assemblies(dir);
  } catch (const AssemblyError& e) {
    error = e.what();
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  f.check(error == "Failed to add these assembliess: ['NS.Shared']", "error text: " + error);
  const auto errors = cap.messages(log::Level::error);
  f.check(errors.size() == 3, "three error lines, got " + std::to_string(errors.size()));
  // The newline at the end of the prefix requires the message to go on after its first line. The
  // list of failures below is checked without one.
  f.check(any_starts_with(errors, "Failed to add required assembly for NS.Shared\n"), "the assembly's failure");
  f.check(any_starts_with(errors, "Failed to add these assembliess: ['NS.Shared']"), "the list of failures");
  f.check(any_starts_with(errors, "Failed to import assemblies\n"), "the import failure");
  // NS.Enterprise.Objects must be printed although another assembly failed, so one failure does
  // not end the loading of the rest.
  f.check(out.find("Added CLR reference for NS.Enterprise.Objects (" + full_name("NS.Enterprise.Objects") + ")\n") !=
              std::string::npos,
          "loaded assemblies are still reported: " + out);
  f.check(out.find("NS.Shared") == std::string::npos, "nothing printed about NS.Shared");
  // Starts as true, so the check fails unless sdk_bindings() throws an AssemblyError.
  bool bound = true;
  try {
    sdk_bindings();
  } catch (const AssemblyError&) {
    bound = false;
  }
  f.check(!bound, "no bindings after a failed start-up");
  f.finish(dir);
}

// NS.Time is optional: start-up succeeds without mentioning it, USE_DATETIMEEX is off, and history
// times reach the server as plain dates instead of DateTimeEx objects.
void without_ns_time() {
  Findings f;
  const fs::path dir = copy_libs_without("NS.Time");
  testing::LogCapture cap("trbonet.assemblies");
  ::testing::internal::CaptureStdout();
  load_assemblies(dir);
  const std::string out = ::testing::internal::GetCapturedStdout();
  for (const auto& line : cap.lines()) f.check(line.find("NS.Time") == std::string::npos, "logged: " + line);
  f.check(out.find("NS.Time") == std::string::npos, "printed: " + out);
  f.check(!sdk_bindings().USE_DATETIMEEX, "USE_DATETIMEEX is off");

  testing::ScriptedServer server;
  Trbonet client(common::read_trbonet_settings(
      {{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"username", "u"}, {"password", "p"}}));
  f.check(client.connect(), "connected");
  // The start has 120999 microseconds and is expected on the wire as .1200000, so the time is cut
  // to whole milliseconds and not rounded to .121.
  client.get_history({5}, common::make_utc(2024, 3, 5, 7, 8, 9, 120999), common::make_utc(2024, 3, 6));
  client.get_history_at_moment(common::make_utc(2024, 3, 5));
  const auto history = server.calls_named("GetHistory");
  const auto moment = server.calls_named("GetHistoryAtMoment");
  f.check(history.size() == 1 && moment.size() == 1, "one call of each");
  // check() does not stop the scenario, so this repeats the condition before the calls are
  // indexed.
  if (history.size() == 1 && moment.size() == 1) {
    const J start = {{"$date", "2024-03-05T07:08:09.1200000"}, {"kind", "Utc"}};
    const J end = {{"$date", "2024-03-06T00:00:00.0000000"}, {"kind", "Utc"}};
    f.check(history[0].args[1] == start, "plain start: " + history[0].args[1].dump());
    f.check(history[0].args[2] == end, "plain end: " + history[0].args[2].dump());
    f.check(moment[0].args[0] == J({{"$date", "2024-03-05T00:00:00.0000000"}, {"kind", "Utc"}}),
            "plain moment: " + moment[0].args[0].dump());
  }
  client.disconnect();
  f.finish(dir);
}

// With the full set, the log and the standard output must match exactly, in content and in order,
// and the bindings must use the NS.Time wrapper.
void with_every_assembly() {
  Findings f;
  const fs::path dir = copy_libs_without("");
  testing::LogCapture cap("trbonet.assemblies");
  ::testing::internal::CaptureStdout();
  load_assemblies(dir);
  load_assemblies(dir);  // once per process: the second call does nothing
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> expected_lines = {"INFO Loading TRBOnet libraries from " + dir.string()};
  std::string expected_out;
  // The same text is expected in two places: with "INFO " before it in the log, and alone with a
  // newline on standard output. The order of the names is the order of the reports.
  for (const char* name : {"NS.Enterprise.ClientAPI", "NS.Enterprise.Objects", "NS.Shared", "NS.Time"}) {
    const std::string line = std::string("Added CLR reference for ") + name + " (" + full_name(name) + ")";
    expected_lines.push_back("INFO " + line);
    expected_out += line + "\n";
  }
  // An exact comparison also proves that the second load_assemblies call added no line.
  f.check(cap.lines() == expected_lines, "log lines");
  f.check(out == expected_out, "standard output: " + out);
  const auto& b = sdk_bindings();
  f.check(b.USE_DATETIMEEX, "USE_DATETIMEEX is on");
  f.check(b.NetworkConnectionParam->full_name() == "NS.Shared.Network.NetworkConnectionParam", "connection parameters");
  f.check(the_date(sdk::DateTime()).type_name() == "NS.Time.DateTimeEx", "dates are wrapped");
  bool collections = false;
  // The flag keeps its value once it is true, so the position of the module in the list does not
  // matter.
  for (const auto& m : sdk::loaded_modules()) collections = collections || m.name == "System.Collections";
  f.check(collections, "System.Collections is loaded");
  f.finish(dir);
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// EXPECT_EXIT needs both the exit code 0 and the text on standard error, so a process that ends
// early with code 0 does not pass. When a scenario fails, its PROBLEM lines appear in the test's
// output.
TEST_F(StartupTest, WithoutNsSharedStartUpFailsNamingIt) {
  EXPECT_EXIT(without_ns_shared(), ::testing::ExitedWithCode(0), "SCENARIO OK");
}

TEST_F(StartupTest, WithoutNsTimeDatesGoToTheSdkUnwrapped) {
  EXPECT_EXIT(without_ns_time(), ::testing::ExitedWithCode(0), "SCENARIO OK");
}

TEST_F(StartupTest, EveryAssemblyIsReportedAndBound) {
  EXPECT_EXIT(with_every_assembly(), ::testing::ExitedWithCode(0), "SCENARIO OK");
}

}  // namespace
}  // namespace mra::trbonet
