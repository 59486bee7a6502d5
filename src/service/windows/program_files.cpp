// The program's own files as Windows sees them: who may read or change the settings. New files take the program directory's access list, which `install` sets.
#include <windows.h>
#include <aclapi.h>

#include "common/windows/wide_text.h"
#include "service/startup.h"
#include "service/windows/access_rules.h"
#include "service/windows/service_name.h"

namespace mra::service {

// Files the agent creates inherit the program directory's access list; there is no mask to set.
void keep_new_files_private() {}

std::optional<std::string> settings_permission_problem(const std::string& file_name) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring path = common::windows::wide(file_name);
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL own = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &own, &defaulted);
  const auto reader = windows::broad_reader(own, present != 0);
  const auto writer = windows::other_writer(own, present != 0);
  ::LocalFree(descriptor);
  if (!reader && !writer) return std::nullopt;
  // The fix gives the file the access list `install` gives it: SYSTEM and Administrators full
  // control, read for the service's own identity, nothing for anyone else.
  const std::string fix = "(icacls " + file_name + " /inheritance:r /grant:r *S-1-5-18:F *S-1-5-32-544:F *" +
                          windows::service_sid(windows::SERVICE_NAME) + ":R)";
  if (reader) {
    return file_name + " is readable by " + *reader + "; it holds the dispatch password and the Movra token " + fix;
  }
  return file_name + " can be changed by " + *writer + "; only SYSTEM and Administrators should change it " + fix;
}

}  // namespace mra::service
