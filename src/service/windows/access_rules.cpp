/*
 * Computes the access lists of the program directory as SDDL text, applies them, and reads
 * existing lists back to name accounts with more access than intended. Setting starts at
 * make_program_directory_private, which takes the pairs of path and SDDL from access_plan and
 * applies them in order. Checking goes through broad_reader and other_writer, which walk a list's
 * allow entries with one shared visitor and stop at the first match. The service enters the lists
 * as the SID text that service_sid computes from its name.
 */
#include "service/windows/access_rules.h"

#include <aclapi.h>
#include <openssl/evp.h>
#include <sddl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "common/windows/wide_text.h"
#include "service/errors.h"

namespace mra::service::windows {

namespace fs = std::filesystem;

namespace {

struct BroadGroup {
  WELL_KNOWN_SID_TYPE type;
  const char* name;
};
constexpr BroadGroup BROAD_GROUPS[] = {
    {WinWorldSid, "Everyone"}, {WinBuiltinUsersSid, "Users"}, {WinAuthenticatedUserSid, "Authenticated Users"}};

// One of these bits is enough for a match. The generic rights are tested beside the specific ones
// because an entry can hold them unmapped; GENERIC_ALL counts both as reading and as changing.
constexpr ACCESS_MASK READ_RIGHTS = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
constexpr ACCESS_MASK CHANGE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool is_sid(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != 0; }

// The entries of `dacl` that apply to the object itself and allow something.
template <typename Visit>
void for_each_allowed(const ACL* dacl, Visit&& visit) {
  ACL_SIZE_INFORMATION info{};
  if (::GetAclInformation(const_cast<ACL*>(dacl), &info, sizeof info, AclSizeInformation) == 0) return;
  for (DWORD i = 0; i < info.AceCount; ++i) {
    void* ace = nullptr;
    if (::GetAce(const_cast<ACL*>(dacl), i, &ace) == 0) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Inherit-only entries apply to the children, not to the object itself.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    // The cast below fits only this entry type. Other types, deny entries among them, are skipped
    // and not weighed against the allow entries.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // The SID lies inside the entry itself, beginning at SidStart, so the pointer is valid only as
    // long as the list. A visitor that returns true ends the walk.
    if (visit(static_cast<PSID>(&allowed->SidStart), allowed->Mask)) return;
  }
}

// Gives DOMAIN\account, or the bare account when the domain is empty. A SID that resolves to no
// account, such as a deleted user's, comes out in its S-1-... form.
std::string sid_name(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use) != 0) {
    const std::string account = common::windows::narrow(name);
    return domain_size > 0 && domain[0] != L'\0' ? common::windows::narrow(domain) + "\\" + account : account;
  }
  wchar_t* text = nullptr;
  if (::ConvertSidToStringSidW(sid, &text) == 0) return "an unknown account";
  std::string result = common::windows::narrow(text);
  ::LocalFree(text);
  return result;
}

// A security descriptor made from SDDL, freed with its scope.
struct LocalFreeDeleter {
  void operator()(void* p) const { ::LocalFree(p); }
};
using Descriptor = std::unique_ptr<void, LocalFreeDeleter>;

// The system allocates the descriptor and the returned owner frees it; for_path serves only the
// error text.
Descriptor descriptor_of(const std::wstring& sddl, const fs::path& for_path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr) ==
      0) {
    throw ServiceError("Cannot build the access list for " + for_path.string() + ": " +
                       common::windows::error_text(::GetLastError()));
  }
  return Descriptor(descriptor);
}

void set_access(const fs::path& path, const std::wstring& sddl) {
  const Descriptor descriptor = descriptor_of(sddl, path);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  // Points into the descriptor, which therefore has to outlive the call that sets the list. Owner
  // and group are passed as null and stay as they are.
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted);
  std::wstring name = path.wstring();
  const DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) {
    throw ServiceError("Cannot set the access list of " + path.string() + ": " + common::windows::error_text(rc));
  }
}

}  // namespace

std::string service_sid(std::wstring_view service_name) {
  std::wstring upper(service_name);
  if (!upper.empty()) ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  std::vector<unsigned char> bytes;
  bytes.reserve(upper.size() * 2);
  for (const wchar_t c : upper) {
    // Low byte first, as UTF-16LE has it: 'A' (0x41) becomes 41 00.
    bytes.push_back(static_cast<unsigned char>(c & 0xff));
    bytes.push_back(static_cast<unsigned char>((c >> 8) & 0xff));
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1 || size != 20) {
    throw ServiceError("Cannot derive the service's own SID: SHA-1 is not available");
  }
  std::string sid = "S-1-5-80";
  // Four digest bytes make one number, lowest byte first: 01 02 00 00 gives 1 + 2 * 256 = 513 and
  // appends "-513". Twenty bytes give five numbers.
  for (std::size_t i = 0; i < 20; i += 4) {
    const unsigned long part = static_cast<unsigned long>(digest[i]) | (static_cast<unsigned long>(digest[i + 1]) << 8) |
                               (static_cast<unsigned long>(digest[i + 2]) << 16) |
                               (static_cast<unsigned long>(digest[i + 3]) << 24);
    sid += "-" + std::to_string(part);
  }
  return sid;
}

std::wstring program_directory_sddl(const std::string& service_sid) {
  const std::wstring me = common::windows::wide(service_sid);
  // SYSTEM and Administrators: full control of everything (OICI). The service: read and run
  // everything (OICI); add files to the directory itself (no inheritance); modify the files
  // directly in it (OI, inherit-only, no propagation: not what the folders hold).
  return L"D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;" + me + L")(A;;0x2;;;" + me +
         L")(A;OINPIO;0x1301bf;;;" + me + L")";
}

std::wstring settings_file_sddl(const std::string& service_sid) {
  return L"D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;" + common::windows::wide(service_sid) + L")";
}

std::wstring shipped_sddl(const std::string& service_sid, bool folder) {
  // A file has nothing to hand down, so its inheritance field stays empty: "A;;FA" for a file,
  // "A;OICI;FA" for a folder.
  const std::wstring inherit = folder ? L"OICI" : L"";
  return L"D:PAI(A;" + inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;BA)(A;" + inherit + L";0x1200a9;;;" +
         common::windows::wide(service_sid) + L")";
}

// Only the last extension counts, in either case: Agent.EXE matches, agent.exe.log does not.
bool is_shipped_file(const fs::path& name) {
  std::wstring ext = name.extension().wstring();
  if (!ext.empty()) ::CharLowerBuffW(ext.data(), static_cast<DWORD>(ext.size()));
  for (const wchar_t* shipped : {L".exe", L".dll", L".manifest", L".ini", L".example", L".pem"}) {
    if (ext == shipped) return true;
  }
  return false;
}

std::vector<std::pair<fs::path, std::wstring>> access_plan(const fs::path& dir, const std::string& service_sid) {
  std::vector<std::pair<fs::path, std::wstring>> plan{{dir, program_directory_sddl(service_sid)}};
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& path = entry.path();
    std::wstring name = path.filename().wstring();
    ::CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
    // The order of the tests matters. A folder is taken whatever its name, and settings.ini comes
    // before the extension test, which would match .ini too and grant the service running as well
    // as reading. A file that passes no test is left out of the plan.
    if (entry.is_directory(ec)) {
      plan.emplace_back(path, shipped_sddl(service_sid, true));
    } else if (name == L"settings.ini") {
      plan.emplace_back(path, settings_file_sddl(service_sid));
    } else if (is_shipped_file(path.filename())) {
      plan.emplace_back(path, shipped_sddl(service_sid, false));
    }
  }
  if (ec) throw ServiceError("Cannot list " + dir.string() + ": " + ec.message());
  return plan;
}

std::optional<std::string> broad_reader(const ACL* dacl, bool dacl_present) {
  // A missing list and a null one both mean no restriction. A list that is present but has no
  // entries allows nobody, and the walk below then finds nothing.
  if (!dacl_present || dacl == nullptr) return std::string("Everyone");
  std::optional<std::string> found;
  for_each_allowed(dacl, [&](PSID sid, ACCESS_MASK mask) {
    if ((mask & READ_RIGHTS) == 0) return false;
    for (const auto& group : BROAD_GROUPS) {
      if (is_sid(sid, group.type)) {
        found = group.name;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<std::string> other_writer(const ACL* dacl, bool dacl_present) {
  if (!dacl_present || dacl == nullptr) return std::string("Everyone");
  std::optional<std::string> found;
  for_each_allowed(dacl, [&](PSID sid, ACCESS_MASK mask) {
    // The FR entry that settings_file_sddl gives the service has none of these bits, so a file
    // with that list yields no writer.
    if ((mask & CHANGE_RIGHTS) == 0) return false;
    if (is_sid(sid, WinLocalSystemSid) || is_sid(sid, WinBuiltinAdministratorsSid)) return false;
    found = sid_name(sid);
    return true;
  });
  return found;
}

// The plan is complete before the first list is set. When set_access throws, the lists already set
// stay and the remaining paths keep their old ones; a repeated run starts again from the
// directory.
void make_program_directory_private(const fs::path& dir, const std::string& service_sid) {
  for (const auto& [path, sddl] : access_plan(dir, service_sid)) set_access(path, sddl);
}

}  // namespace mra::service::windows
