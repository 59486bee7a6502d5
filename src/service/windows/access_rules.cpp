#include "service/windows/access_rules.h"

#include <aclapi.h>
#include <sddl.h>

#include "common/windows/wide_text.h"
#include "service/errors.h"

namespace mra::service::windows {

namespace {

struct BroadGroup {
  WELL_KNOWN_SID_TYPE type;
  const char* name;
};
constexpr BroadGroup BROAD_GROUPS[] = {
    {WinWorldSid, "Everyone"}, {WinBuiltinUsersSid, "Users"}, {WinAuthenticatedUserSid, "Authenticated Users"}};

constexpr ACCESS_MASK READ_RIGHTS = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

bool is_sid(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != 0; }

}  // namespace

std::optional<std::string> broad_reader(const ACL* dacl, bool dacl_present) {
  if (!dacl_present || dacl == nullptr) return std::string("Everyone");
  ACL_SIZE_INFORMATION info{};
  if (::GetAclInformation(const_cast<ACL*>(dacl), &info, sizeof info, AclSizeInformation) == 0) return std::nullopt;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(const_cast<ACL*>(dacl), i, &ace) == 0) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Inherit-only entries apply to the children, not to the object itself.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if ((allowed->Mask & READ_RIGHTS) == 0) continue;
    PSID sid = &allowed->SidStart;
    for (const auto& group : BROAD_GROUPS) {
      if (is_sid(sid, group.type)) return std::string(group.name);
    }
  }
  return std::nullopt;
}

void make_program_directory_private(const std::filesystem::path& dir) {
  // D: protected (P), inherited by files and folders (OICI): SYSTEM and Administrators full
  // control, LocalService modify.
  const wchar_t* sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;LS)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr) == 0) {
    throw ServiceError("Cannot build the access list for " + dir.string() + ": " +
                       common::windows::error_text(::GetLastError()));
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring path = dir.wstring();
  const DWORD rc = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
  ::LocalFree(descriptor);
  if (rc != ERROR_SUCCESS) {
    throw ServiceError("Cannot set the access list of " + dir.string() + ": " + common::windows::error_text(rc));
  }
}

}  // namespace mra::service::windows
