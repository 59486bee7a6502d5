#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

// The start-up steps every mode of the program goes through, in this order:
// print_default_ca_bundle, use_agent_ca_bundle, enter_program_directory, then the composition
// root (composition_root.h) builds the parts. What depends on the system (the modes of new
// files, who may read the settings) is in posix/ and windows/program_files.cpp.
namespace mra::service {

inline constexpr const char* CA_BUNDLE = "lib/cacert.pem";
inline constexpr const char* CONSOLE_KEYWORD = "console";

// The directory that holds the running executable. Throws ServiceError when it cannot be told.
std::filesystem::path program_directory();

// The CA bundle the HTTPS client would use by default, or "" when it has none built in.
std::string default_ca_bundle();
void print_default_ca_bundle(std::ostream& out);

// Every HTTPS request verifies the Movra service against CA_BUNDLE, relative to the
// program directory.
void use_agent_ca_bundle();

// New files (the log, the status database) get no access for other users, and no write
// access for the group, whatever umask the agent was started with: they hold positions and
// names of radios.
void keep_new_files_private();

// The settings file holds the dispatch password and the Movra token: a file that the group or
// others may read or write is reported with this text. Nothing when the file is private or
// cannot be looked at.
std::optional<std::string> settings_permission_problem(const std::string& file_name);

// Makes the program directory the working directory, so that the settings file, the SDK
// modules, the status database and the CA bundle are found next to the executable.
void enter_program_directory();

}  // namespace mra::service
