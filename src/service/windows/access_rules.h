#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

// Who may use the program's files, in Windows's terms.
namespace mra::service::windows {

// The name of the first broad group (Everyone, Users, Authenticated Users) to which `dacl`
// allows reading, or nothing. A null DACL allows everyone everything.
std::optional<std::string> broad_reader(const ACL* dacl, bool dacl_present);

// Gives the program directory a protected access list, inherited by everything in it: full
// control for SYSTEM and Administrators, modify for the service's account (LocalService), no
// access for anyone else. Throws ServiceError naming the directory and the system's reason.
void make_program_directory_private(const std::filesystem::path& dir);

}  // namespace mra::service::windows
