// The program's own files as a POSIX system sees them: the modes of the files the agent
// creates, who may read the settings.
#include <sys/stat.h>

#include "service/startup.h"

namespace mra::service {

void keep_new_files_private() { ::umask(S_IWGRP | S_IRWXO); }

std::optional<std::string> settings_permission_problem(const std::string& file_name) {
  struct stat st {};
  if (::stat(file_name.c_str(), &st) != 0) return std::nullopt;
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) == 0) return std::nullopt;
  return file_name + " is readable by other users; it holds the dispatch password and the Movra token (chmod 600 " +
         file_name + ")";
}

}  // namespace mra::service
