#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mra::e2e {

// A program run by a test, its standard output and error going to files. The destructor
// kills and reaps a child that is still running, so a hung child fails its test instead of
// holding the suite up.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    std::filesystem::path out_file;
    std::filesystem::path err_file;
    // Set (or, with nullopt, removed) on top of this process's environment.
    std::map<std::string, std::optional<std::string>> env;
  };

  explicit ChildProcess(Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signal_number) const;
  bool running();
  // The exit status (128 + the signal number for a child ended by a signal), or nullopt when
  // it has not ended within `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  std::string out() const;
  std::string err() const;
  // Waits for a line of standard output that starts with `prefix`; the rest of that line.
  std::optional<std::string> wait_for_line(const std::string& prefix, std::chrono::milliseconds timeout);

 private:
  bool reap(bool block);

  Options options_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string read_text(const std::filesystem::path& path);

// Polls `done` every 50 ms for up to `timeout` of real time; true when it held.
template <typename Done>
bool poll_until(std::chrono::milliseconds timeout, Done done);

}  // namespace mra::e2e

#include "child_process_inl.h"
