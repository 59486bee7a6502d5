#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>

namespace mra::service {

// True for the service installation and control verbs: install, remove, start, stop,
// restart, status.
bool is_service_verb(const std::string& verb);

// Runs one such verb with the platform's service manager for the program in `program_dir`.
// Returns the exit status; says what went wrong on `err` (no service manager, missing rights,
// a failed request).
int control_service(const std::string& verb, const std::filesystem::path& program_dir, std::ostream& out,
                    std::ostream& err);

}  // namespace mra::service
