/*
 * Runs a program through posix_spawn with its output going to files that can be read while it is
 * still running. The constructor merges the environment and starts the child; reap collects its
 * end once and keeps the status, which the other methods and the destructor then rely on. Waiting
 * is done by polling: wait_exit asks reap, and wait_for_line rereads the whole output file on each
 * round.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace mra::e2e {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The overrides come after the inherited entries, so a value replaces the inherited one and
  // nullopt drops it.
  for (const auto& [k, v] : options_.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) {
    std::string entry = k;
    entry += "=" + v;
    env_text.push_back(std::move(entry));
  }
  std::vector<char*> envp, argv;
  // Pointers are taken once env_text is complete, because growing the vector moves its strings and
  // would leave earlier pointers dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options_.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options_.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so relative output paths resolve against the
  // parent's directory, before the child changes to cwd.
  if (!options_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());
  // The child starts with default signal handling, whatever the test runner set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + options_.argv[0] + ": " + std::generic_category().message(rc));
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

void ChildProcess::signal(int signal_number) const {
  // While status_ is empty the child has not been reaped, so its pid cannot have passed to another
  // process.
  if (!status_) ::kill(pid_, signal_number);
}

bool ChildProcess::reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Under WNOHANG waitpid returns 0 while the child still runs, which counts as not reaped.
  if (r != pid_) return false;
  // A child ended by SIGKILL (9) gives 128 + 9 = 137. Once status_ is set, later calls return
  // before waitpid.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool ChildProcess::running() { return !reap(false); }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  poll_until(timeout, [&] { return reap(false); });
  return status_;
}

namespace {

// Windows programs end their console lines with CR LF; the tests compare lines.
std::string without_carriage_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

}  // namespace

std::string ChildProcess::out() const { return without_carriage_returns(read_text(options_.out_file)); }
std::string ChildProcess::err() const { return without_carriage_returns(read_text(options_.err_file)); }

std::optional<std::string> ChildProcess::wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  poll_until(timeout, [&] {
    std::istringstream lines(out());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind(prefix, 0) == 0) {
        found = line.substr(prefix.size());
        return true;
      }
    }
    // A child that has ended stops the wait before the timeout, with found still empty.
    return !running();
  });
  return found;
}

}  // namespace mra::e2e
