#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace mra::service {

// True for the service installation and control verbs: install, remove, start, stop,
// restart, status.
bool is_service_verb(const std::string& verb);

// What follows a service verb on the command line.
struct ServiceOptions {
  // install: the account the service runs as ("DOMAIN\name$" for a group managed service
  // account); empty for the default.
  std::string account;
  // install: a settings file copied to the program directory's settings.ini first.
  std::string settings_file;
  // install: start the service once it is registered.
  bool start = false;
  // stop: the stop before an upgrade or a repair; the next install starts the service again
  // when it was running.
  bool for_upgrade = false;

  bool any() const { return !account.empty() || !settings_file.empty() || start || for_upgrade; }
};

// Reads the options after the verb (`args` starts with the verb). "--name value" and
// "--name=value" both work, and an empty value counts as not given, so that an installer can
// pass a property that may be empty. Says on `err` what is wrong and returns nothing for an
// option the verb does not take or one without its value.
std::optional<ServiceOptions> parse_service_options(const std::vector<std::string>& args, std::ostream& err);

// Runs one such verb (`args`: the verb and its options) with the platform's service manager
// for the program in `program_dir`. Returns the exit status; says what went wrong on `err` (no
// service manager, missing rights, a failed request).
int control_service(const std::vector<std::string>& args, const std::filesystem::path& program_dir,
                    std::ostream& out, std::ostream& err);

}  // namespace mra::service
