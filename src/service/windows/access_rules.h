#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Who may use the program's files, in Windows's terms.
//
// The service runs under its own identity, the per-service SID "NT SERVICE\<name>", which
// Windows adds to the service's token whatever account it runs as. The program directory lets
// that identity read everything, create files in the directory itself and change the files
// there that the directory hands its access on to: what the agent makes (the log and its
// rotations, the stores and their journals, the lock), whoever made them, so that a `check` or
// a console run by an administrator leaves nothing the service cannot write. What was shipped
// (the program, its DLLs, settings.ini and its example, and every folder: lib\, trbonet\lib\,
// tzdata\) gets a protected list of its own, writable by SYSTEM and Administrators only.
namespace mra::service::windows {

// The per-service SID Windows derives from a service's name: S-1-5-80- and the SHA-1 of the
// upper-cased name in UTF-16LE, read as five little-endian numbers.
std::string service_sid(std::wstring_view service_name);

// The program directory's access list (SDDL): protected, inherited by files and folders.
std::wstring program_directory_sddl(const std::string& service_sid);

// settings.ini's own access list (SDDL): protected, SYSTEM and Administrators full control,
// read for the service.
std::wstring settings_file_sddl(const std::string& service_sid);

// The access list of what was shipped (SDDL): protected, SYSTEM and Administrators full
// control, read and run for the service; a folder's is inherited by what it holds.
std::wstring shipped_sddl(const std::string& service_sid, bool folder);

// Whether a file directly in the program directory was shipped (or is the settings) rather
// than made by the agent: a program, a library, a manifest, an .ini or an example.
bool is_shipped_file(const std::filesystem::path& name);

// The access lists `install` sets, in order: the directory first, then each shipped file and
// folder directly in it (what the agent made keeps the list it inherits from the directory).
std::vector<std::pair<std::filesystem::path, std::wstring>> access_plan(const std::filesystem::path& dir,
                                                                         const std::string& service_sid);

// The name of the first broad group (Everyone, Users, Authenticated Users) to which `dacl`
// allows reading, or nothing. A null DACL allows everyone everything.
std::optional<std::string> broad_reader(const ACL* dacl, bool dacl_present);

// The name (or SID) of the first account other than SYSTEM and Administrators to which `dacl`
// allows changing the file (writing, deleting, changing its access), or nothing. A null DACL
// allows Everyone.
std::optional<std::string> other_writer(const ACL* dacl, bool dacl_present);

// Sets every access list of access_plan. Throws ServiceError naming the path and the system's
// reason.
void make_program_directory_private(const std::filesystem::path& dir, const std::string& service_sid);

}  // namespace mra::service::windows
