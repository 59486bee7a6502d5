#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Who may use the program's files, in Windows's terms.
//
// The service runs under its own identity, the per-service SID "NT SERVICE\<name>", which
// Windows adds to the service's token whatever account it runs as. The program directory lets
// that identity read everything and create files in the directory itself; what it creates is
// its own through the CREATOR OWNER entry, because the service makes its SID the owner of what
// it creates. Everything else (the program, its DLLs, the SDK modules, the CA bundle, the zone
// data, settings.ini) stays writable by SYSTEM and Administrators only.
namespace mra::service::windows {

// The per-service SID Windows derives from a service's name: S-1-5-80- and the SHA-1 of the
// upper-cased name in UTF-16LE, read as five little-endian numbers.
std::string service_sid(std::wstring_view service_name);

// The program directory's access list (SDDL): protected, inherited by files and folders.
std::wstring program_directory_sddl(const std::string& service_sid);

// settings.ini's own access list (SDDL): protected, SYSTEM and Administrators full control,
// read for the service.
std::wstring settings_file_sddl(const std::string& service_sid);

// The name of the first broad group (Everyone, Users, Authenticated Users) to which `dacl`
// allows reading, or nothing. A null DACL allows everyone everything.
std::optional<std::string> broad_reader(const ACL* dacl, bool dacl_present);

// The name (or SID) of the first account other than SYSTEM and Administrators to which `dacl`
// allows changing the file (writing, deleting, changing its access), or nothing. A null DACL
// allows Everyone.
std::optional<std::string> other_writer(const ACL* dacl, bool dacl_present);

// Gives the program directory its protected access list (program_directory_sddl), which the
// system hands on to what the directory holds; settings.ini, when there, gets its own.
// Throws ServiceError naming the path and the system's reason.
void make_program_directory_private(const std::filesystem::path& dir, const std::string& service_sid);

// Gives one file the access list `sddl`. Throws ServiceError naming the file and the reason.
void set_file_access(const std::filesystem::path& file, const std::wstring& sddl);

// Makes what this process creates from now on belong to `service_sid`, when the process's
// token holds it as a possible owner (a service with its own SID); false otherwise, and what
// the process creates then belongs to its account.
bool own_new_objects_as(const std::string& service_sid);

}  // namespace mra::service::windows
