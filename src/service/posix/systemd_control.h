#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include "service/service_control.h"

namespace mra::service {

// Where the service manager keeps its units and how to reach it. The platform gives the
// real ones; tests point them at a scratch folder and a stand-in command.
struct ServiceControlEnv {
  std::filesystem::path unit_dir;
  std::string systemctl;
  std::function<bool()> has_root;
  std::function<bool()> service_manager_running;
};

ServiceControlEnv platform_service_control();

// The unit file's name and its text for a program directory. Throws ServiceError for a
// directory the unit cannot name safely (not absolute, or with blanks or quotes in it).
std::string unit_file_name();
std::string unit_text(const std::filesystem::path& program_dir);

// Runs one service verb through systemctl as `env` says. Returns the exit status; says what
// went wrong on `err` (missing service manager, missing root rights, a failed command).
int service_command(const std::string& verb, const std::filesystem::path& program_dir, const ServiceControlEnv& env,
                    std::ostream& out, std::ostream& err);

}  // namespace mra::service
