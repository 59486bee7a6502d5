/*
 * Builds the scratch world of an end-to-end test and the JSON events its simulator plays. The
 * order of calls matters: the program directory comes first, then the sink and the simulator,
 * whose ports are read from what they print or write, then the settings that carry those ports,
 * and last the agent. Each process goes through spawn, which gives it numbered output files and
 * keeps it in children_ until the fixture is destroyed. Results are read back from the sink's
 * JSON-lines log, which can be polled while the sink is still writing it.
 */
#include "e2e_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

namespace mra::e2e {

namespace fs = std::filesystem;

// Writes the time in UTC with seven fraction digits, in units of 100 ns, by multiplying the
// microseconds by ten: 120000 us becomes 1200000 and prints as ".1200000". A smaller value keeps
// its leading zeros, so 5 us prints as ".0000050".
Json date_json(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>((us % 1000000) * 10));
  return Json{{"$date", buf}, {"kind", "Utc"}};
}

Json enum_json(const char* name, int value) { return Json{{"$enum", name}, {"value", value}}; }

Json fix_json(int device_id, double lat, double lon, std::chrono::system_clock::time_point t) {
  return Json{{"$type", "GPSInfo"},      {"ObjectType", enum_json("ObjectType", 2)},
              {"DeviceID", device_id},   {"Name", "Unit " + std::to_string(device_id)},
              {"Latitude", lat},         {"Longitude", lon},
              {"Altitude", 20},          {"Speed", 12.5},
              {"Direction", 90},         {"Radius", 0.0},
              {"Rssi", -70},             {"GpsSource", 1},
              {"Locked", false},         {"InfoDate", date_json(t)},
              {"MapEvents", Json::array()}};
}

// IsActive is taken from the lowest bit of device_state, so 1 and 3 give true while 0 and 2 give
// false. The name follows the same "Unit <id>" pattern as fix_json, so a device and its fixes
// agree.
Json device_json(int id, int device_state, int ui_state, const Json& fix) {
  return Json{{"$type", "Device"},
              {"ObjectType", enum_json("ObjectType", 1)},
              {"ID", id},
              {"RadioID", 1000 + id},
              {"Name", "Unit " + std::to_string(id)},
              {"DeviceState", enum_json("DeviceState", device_state)},
              {"State", enum_json("UIDeviceState", ui_state)},
              {"IsActive", (device_state & 1) != 0},
              {"IsAlarm", false},
              {"HasGPS", true},
              {"GPSInfo", fix}};
}

Json event_step(double at, const char* event, Json args) {
  return Json{{"at", at}, {"event", event}, {"args", std::move(args)}};
}

// Turns the text back into a number so that times can be compared. The digits after the point are
// taken as microseconds as they stand, so six of them are expected: for ".120000+00:00" atoll
// stops at the plus sign and gives 120000. The offset is not applied; the date and time are read
// as UTC.
long long time_text_us(const std::string& text) {
  int y, mo, d, h, mi, s;
  char rest[32] = {};
  // Six conversions are the date and time; the seventh, the fraction and offset, may be absent.
  // Fewer than six means the text is not a time, and the result is -1.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%31s", &y, &mo, &d, &h, &mi, &s, rest) < 6) return -1;
  long long us = 0;
  if (rest[0] == '.') us = std::atoll(rest + 1);
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<long long>(timegm(&tm)) * 1000000 + us;
}

std::optional<fs::path> windows_program() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read on the test's own thread, before any child starts
  const char* dir = std::getenv("MRA_E2E_WINDOWS_PROGRAM");
  // A variable that is set but empty counts as not set, so the native agent is tested.
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return fs::path(dir);
}

fs::path monitoring_dir() {
  return MRA_E2E_MONITORING_DIR;
}

std::optional<int> status_port(ChildProcess& agent) {
  const std::string prefix = "Status endpoint listening on 127.0.0.1:";
  std::optional<int> port;
  poll_until(20s, [&] {
    const std::string out = agent.out();
    const auto at = out.find(prefix);
    // The line must be complete before the port is read: the file is polled while the agent writes
    // it, and a port cut off after "80" would otherwise pass for a whole number.
    if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port = std::atoi(out.c_str() + at + prefix.size());
      return true;
    }
    // An agent that has ended stops the polling early, and port stays empty.
    return !agent.running();
  });
  return port;
}

namespace {

// The wine launcher, found on PATH as a shell would.
std::string wine_command() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): read on the test's own thread, before any child starts
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "wine";
    // Empty PATH entries are skipped, and the first executable match wins.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "/usr/bin/wine";
}

}  // namespace

// The process id and the test name keep tests that run at the same time apart. A folder left under
// the same name, say by an earlier failed run, is removed first. The "work" folder is the agent's
// working directory, apart from the program directory.
E2eTest::E2eTest()
    : dir_(fs::path(::testing::TempDir()) /
           ("mra-e2e-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name())),
      prog_(dir_ / "prog") {
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "work");
}

E2eTest::~E2eTest() {
  // The children go first, so that none of them is still writing into the folder when it is
  // removed. After a failure the folder stays, with its logs and outputs.
  children_.clear();  // kills whatever still runs
  if (!HasFailure()) fs::remove_all(dir_);
}

// Runs before the destructor, so the children still exist and their output files can still be
// read. The registry keys are deleted here because that needs another wine process, started
// through spawn in the test's folder.
void E2eTest::TearDown() {
  for (const auto& key : system_roots_) EXPECT_EQ(run_wine("reg", {"reg", "delete", key, "/f"}), 0) << key;
  // Secrets never reach an output: the agent's console and log, nor what the sink received
  // in the clear (its log masks the Authorization header).
  std::vector<fs::path> outputs = {prog_ / "agent.log", dir_ / "sink.jsonl"};
  for (const auto* agent : agents_) {
    for (const std::string& text : {agent->out(), agent->err()}) {
      EXPECT_EQ(text.find(TOKEN), std::string::npos) << "the token in the agent's console output";
      EXPECT_EQ(text.find(PASSWORD), std::string::npos) << "the password in the agent's console output";
    }
  }
  for (const auto& path : outputs) {
    // A file that does not exist reads as empty text, so a test that started no sink or agent
    // passes this check.
    const std::string text = read_text(path);
    EXPECT_EQ(text.find(TOKEN), std::string::npos) << "the token in " << path.filename();
    EXPECT_EQ(text.find(PASSWORD), std::string::npos) << "the password in " << path.filename();
  }
}

// The counter makes output names unique, so a second agent does not overwrite the first one's
// files: the third process started, if an agent, writes agent-3.out and agent-3.err.
ChildProcess& E2eTest::spawn(const std::string& name, std::vector<std::string> argv, const fs::path& cwd,
                             const std::map<std::string, std::optional<std::string>>& env) {
  const std::string base = name + "-" + std::to_string(++spawn_count_);
  ChildProcess::Options o;
  o.argv = std::move(argv);
  o.cwd = cwd;
  o.out_file = dir_ / (base + ".out");
  o.err_file = dir_ / (base + ".err");
  // These variables are removed so that values from the developer's shell do not reach the child.
  // The caller's env is applied last and can set them again.
  o.env["VQR_SETTINGS"] = std::nullopt;
  o.env["DISPATCH_SIM_PASSWORD"] = std::nullopt;
  o.env["MOVRA_SINK_TOKEN"] = std::nullopt;
  if (windows_agent()) o.env["WINEDEBUG"] = "-all";
  for (const auto& [key, value] : env) o.env[key] = value;
  // Held by pointer, so the returned reference and the entries in agents_ stay valid when the
  // vector grows.
  children_.push_back(std::make_unique<ChildProcess>(std::move(o)));
  return *children_.back();
}

int E2eTest::run_wine(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {wine_command()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess& run = spawn(name, argv, dir_ / "work");
  // A command that outlasts the 60 s gives -1, and its process is killed when children_ is
  // cleared.
  return run.wait_exit(60s).value_or(-1);
}

// The two agents are served differently: for the native one nothing is changed here, and the
// returned variable has to be passed to start_agent; for the Windows one the registry is written
// and the returned map is empty.
std::map<std::string, std::optional<std::string>> E2eTest::trust_as_system_root(const fs::path& ca_pem) {
  if (!windows_agent()) return {{"SSL_CERT_FILE", ca_pem.string()}};
  // The store's own form, as the system writes it: the certificate as a serialized property
  // (CERT_CERT_PROP_ID, 32) in the value "Blob" of a key named by its SHA-1 thumbprint.
  const std::string pem = read_text(ca_pem);
  // The BIO reads straight from pem without copying it, so pem has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EXPECT_NE(cert, nullptr) << ca_pem;
  if (cert == nullptr) return {};
  // A null der makes i2d_X509 allocate the buffer itself, which is why it is released with
  // OPENSSL_free once the blob has been built.
  unsigned char* der = nullptr;
  const int der_size = i2d_X509(cert, &der);
  X509_free(cert);
  unsigned char thumb[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(der_size), thumb);
  auto hex = [](const unsigned char* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02X", bytes[i]);
      out += two;
    }
    return out;
  };
  // Four bytes, lowest first, as hex text: 32 gives "20000000", and a size of 1000 (0x3E8) gives
  // "E8030000".
  auto le32 = [&hex](std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    return hex(b, 4);
  };
  const std::string blob = le32(32) + le32(1) + le32(static_cast<std::uint32_t>(der_size)) +
                           hex(der, static_cast<size_t>(der_size));
  OPENSSL_free(der);
  const std::string key =
      "HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\" + hex(thumb, SHA_DIGEST_LENGTH);
  EXPECT_EQ(run_wine("reg", {"reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob, "/f"}), 0) << key;
  // Remembered so that TearDown deletes the key; the wine prefix outlives the test.
  system_roots_.push_back(key);
  return {};
}

// Has to run before start_sink with its default CA path and before write_settings, since both put
// files under prog_ and the settings stream does not create folders.
void E2eTest::make_program_dir(const std::string& missing_module) {
  fs::create_directories(prog_ / "trbonet" / "lib");
  fs::create_directories(prog_ / "lib");
  if (const auto windows = windows_program()) {
    // The executable, the DLLs beside it, the modules and the time zone data; the settings
    // and the CA bundle are each test's own.
    for (const auto& entry : fs::recursive_directory_iterator(*windows)) {
      const fs::path relative = fs::relative(entry.path(), *windows);
      if (entry.is_directory()) {
        // The iterator gives a directory before its contents, so the target folder exists by the
        // time its files are copied.
        fs::create_directories(prog_ / relative);
      } else if (relative != "settings.ini" && relative != fs::path("lib") / "cacert.pem" &&
                 !(relative.parent_path() == fs::path("trbonet") / "lib" && !missing_module.empty() &&
                   relative.filename() == missing_module + ".dll")) {
        fs::copy_file(entry.path(), prog_ / relative, fs::copy_options::overwrite_existing);
      }
    }
    return;
  }
  fs::copy_file(MRA_E2E_AGENT, prog_ / "movra-radio-agent");
  for (const auto& entry : fs::directory_iterator(MRA_E2E_SDK_LIB_DIR)) {
    // The whole file name is compared, so a missing_module of "abc" leaves out just "abc.so".
    if (!missing_module.empty() && entry.path().filename() == missing_module + ".so") continue;
    fs::copy_file(entry.path(), prog_ / "trbonet" / "lib" / entry.path().filename());
  }
}

void E2eTest::start_sink(const fs::path& ca_out, const std::string& log_name) {
  const fs::path ca = ca_out.empty() ? prog_ / "lib" / "cacert.pem" : ca_out;
  // A port file from an earlier sink is removed, so that its port cannot be taken for the new
  // one's.
  fs::remove(dir_ / "control-port");
  ChildProcess& sink = spawn("sink",
                             {MRA_E2E_SINK, "--token", TOKEN, "--ca-out", ca.string(), "--log",
                              (dir_ / log_name).string(), "--control-port", "0", "--control-port-file",
                              (dir_ / "control-port").string()},
                             dir_);
  const auto listening = sink.wait_for_line("listening on 127.0.0.1:", 20s);
  ASSERT_TRUE(listening) << sink.err();
  sink_port_ = std::stoi(*listening);
  // Read after the listening line has appeared. The sink must have written the file by then,
  // because stoi throws on empty text.
  control_port_ = std::stoi(read_text(dir_ / "control-port"));
}

ChildProcess& E2eTest::start_sim(const std::vector<Json>& scenario, int port, int radios) {
  // The number is the one spawn is about to give, so scenario-2.jsonl belongs to the process
  // writing sim-2.out.
  const fs::path file = dir_ / ("scenario-" + std::to_string(spawn_count_ + 1) + ".jsonl");
  {
    // The inner scope closes the file, so every step is on disk before the simulator starts.
    std::ofstream out(file);
    for (const auto& step : scenario) out << step.dump() << "\n";
  }
  ChildProcess& sim = spawn("sim",
                            {MRA_E2E_SIM, "--password", PASSWORD, "--port", std::to_string(port), "--radios",
                             std::to_string(radios), "--seed", "7", "--scenario", file.string()},
                            dir_);
  const auto listening = sim.wait_for_line("listening on 127.0.0.1:", 20s);
  EXPECT_TRUE(listening) << sim.err();
  if (listening) sim_port_ = std::stoi(*listening);
  return sim;
}

// The ports are copied in as they are now, so start_sink and start_sim come before this call. The
// extra texts go in unchanged at the end of their sections, and trbonet_extra may open a section
// of its own, such as "[agent]". The log level applies to the root logger and the console, while
// the file handler itself filters nothing.
void E2eTest::write_settings(const std::string& movra_service_extra, const std::string& trbonet_extra,
                             const std::string& log_level, bool json_file_log) {
  std::ofstream out(prog_ / "settings.ini");
  out << "[movra_service]\n"
      << "service_url = https://127.0.0.1:" << sink_port_ << "\n"
      << "token = " << TOKEN << "\n"
      << "provider_key = e2e-provider\n"
      << movra_service_extra << "\n"
      << "[trbonet]\n"
      << "host = 127.0.0.1\n"
      << "port = " << sim_port_ << "\n"
      << "username = agent\n"
      << "password = " << PASSWORD << "\n"
      << trbonet_extra << "\n"
      << "[loggers]\nkeys = root\n\n[handlers]\nkeys = file, console\n\n[formatters]\nkeys = standard, json\n\n"
      << "[logger_root]\nlevel = " << log_level << "\nhandlers = file, console\n\n"
      << "[handler_file]\nclass = FileHandler\nlevel = NOTSET\nformatter = " << (json_file_log ? "json" : "standard")
      << "\nargs = ('agent.log', 'a')\n\n"
      << "[handler_console]\nclass = StreamHandler\nlevel = " << log_level
      << "\nformatter = standard\nargs = (sys.stdout,)\n\n"
      << "[formatter_standard]\nformat = %(asctime)s %(levelname)s %(name)s [%(threadName)s]: %(message)s\n\n"
      << "[formatter_json]\nclass = movra.JsonFormatter\n";
}

ChildProcess& E2eTest::start_agent(const std::vector<std::string>& args,
                                   const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> argv = {(prog_ / "movra-radio-agent").string()};
  if (windows_agent()) argv = {wine_command(), (prog_ / "movra-radio-agent.exe").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess& agent = spawn("agent", argv, dir_ / "work", env);
  // Listed for the search for secrets in TearDown; children_ remains the owner.
  agents_.push_back(&agent);
  return agent;
}

std::pair<int, std::string> E2eTest::run_wine(const std::vector<std::string>& args, std::chrono::seconds limit) {
  std::vector<std::string> argv = {wine_command()};
  argv.insert(argv.end(), args.begin(), args.end());
  // WINEDEBUG is given here as well because spawn sets it just for runs that test the Windows
  // agent.
  ChildProcess& run = spawn("wine", argv, dir_, {{"WINEDEBUG", "-all"}});
  const auto status = run.wait_exit(limit);
  // Standard error follows all of standard output, so the text does not show how the two were
  // interleaved.
  return {status.value_or(-1), run.out() + run.err()};
}

// Needs a sink started before, since control_port_ comes from start_sink.
void E2eTest::set_faults(const Json& faults) {
  httplib::Client control("127.0.0.1", control_port_);
  const auto res = control.Post("/faults", faults.dump(), "application/json");
  ASSERT_TRUE(res && res->status == 200) << "fault control";
}

std::vector<Json> E2eTest::sink_records() const {
  std::vector<Json> out;
  std::istringstream lines(read_text(dir_ / "sink.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    // Parsing without exceptions lets a half-written last line be skipped; a later call picks it
    // up once it is complete.
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}

std::vector<Json> E2eTest::bodies(const std::string& message_key) const {
  std::vector<Json> out;
  for (const auto& r : sink_records()) {
    // Posts answered with anything but 200 are left out, so one refused with 503 and then retried
    // successfully counts once.
    if (r.value("method", "") != "POST" || r.value("status", 0) != 200) continue;
    Json body = Json::parse(r.value("body", ""), nullptr, false);
    if (body.is_object() && body.value("message_key", "") == message_key) {
      body["_received_at"] = r.value("received_at", "");
      out.push_back(std::move(body));
    }
  }
  return out;
}

// Being a set, it merges equal times: two observations recorded in the same microsecond, even from
// different radios, count as one.
std::set<long long> E2eTest::delivered_position_times() const {
  std::set<long long> out;
  for (const auto& o : bodies("observation")) {
    if (o.contains("additional") && o["additional"].value("event_action", "") == "device_location_changed") {
      out.insert(time_text_us(o["recorded_at"]));
    }
  }
  return out;
}

}  // namespace mra::e2e
