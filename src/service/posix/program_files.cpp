// The program's own files as a POSIX system sees them: where the executable is, the modes of
// the files the agent creates, who may read the settings.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "service/errors.h"
#include "service/startup.h"

namespace mra::service {

namespace fs = std::filesystem;

fs::path program_directory() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw ServiceError("Cannot find the program's own path: " + ec.message());
  return exe.parent_path();
}

void keep_new_files_private() { ::umask(S_IWGRP | S_IRWXO); }

std::optional<std::string> settings_permission_problem(const std::string& file_name) {
  struct stat st {};
  if (::stat(file_name.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0) return std::nullopt;
  return file_name + " is readable by other users; it holds the dispatch password and the Movra token (chmod 600 " +
         file_name + ")";
}

}  // namespace mra::service
