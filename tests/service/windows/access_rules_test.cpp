#include "service/windows/access_rules.h"

#include <gtest/gtest.h>

#include <sddl.h>

#include <vector>

namespace mra::service::windows {
namespace {

struct AceCase {
  const char* name;
  WELL_KNOWN_SID_TYPE sid;
  ACCESS_MASK mask;
  BYTE flags;
  std::optional<std::string> reader;
};

// An access list with Administrators' full control and the one entry of the case.
std::vector<unsigned char> acl_with(const AceCase& c) {
  std::vector<unsigned char> buffer(1024);
  auto* acl = reinterpret_cast<ACL*>(buffer.data());
  EXPECT_NE(::InitializeAcl(acl, static_cast<DWORD>(buffer.size()), ACL_REVISION), 0);
  for (const auto& [sid_type, mask, flags] :
       {std::tuple{WinBuiltinAdministratorsSid, ACCESS_MASK{FILE_ALL_ACCESS}, BYTE{0}},
        std::tuple{c.sid, c.mask, c.flags}}) {
    unsigned char sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    EXPECT_NE(::CreateWellKnownSid(sid_type, nullptr, sid, &size), 0);
    EXPECT_NE(::AddAccessAllowedAceEx(acl, ACL_REVISION, flags, mask, sid), 0);
  }
  return buffer;
}

TEST(BroadReader, NamesTheFirstBroadGroupThatMayRead) {
  const AceCase cases[] = {
      {"users read", WinBuiltinUsersSid, FILE_GENERIC_READ, 0, "Users"},
      {"everyone full", WinWorldSid, GENERIC_ALL, 0, "Everyone"},
      {"authenticated read data", WinAuthenticatedUserSid, FILE_READ_DATA, 0, "Authenticated Users"},
      {"users only traverse", WinBuiltinUsersSid, FILE_TRAVERSE | FILE_READ_ATTRIBUTES, 0, std::nullopt},
      {"users inherit only", WinBuiltinUsersSid, FILE_GENERIC_READ, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE,
       std::nullopt},
      {"local service modify", WinLocalServiceSid, FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0, std::nullopt},
      {"system full", WinLocalSystemSid, FILE_ALL_ACCESS, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto acl = acl_with(c);
    EXPECT_EQ(broad_reader(reinterpret_cast<const ACL*>(acl.data()), true), c.reader) << c.name;
  }
}

TEST(BroadReader, ANullAccessListLetsEveryoneRead) {
  EXPECT_EQ(broad_reader(nullptr, true), "Everyone");
  EXPECT_EQ(broad_reader(nullptr, false), "Everyone");
}

}  // namespace
}  // namespace mra::service::windows

namespace mra::service::windows {
namespace {

// Windows derives these itself (sc showsid); the SID of TrustedInstaller is in every system's
// file permissions.
TEST(ServiceSid, IsTheOneWindowsDerivesFromTheName) {
  EXPECT_EQ(service_sid(L"TrustedInstaller"), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(service_sid(L"trustedinstaller"), service_sid(L"TrustedInstaller")) << "the name is upper-cased first";
}

// A descriptor made from SDDL, with the SIDs of the accounts the tests ask about.
class DirectoryAccess : public ::testing::Test {
 protected:
  static std::vector<unsigned char> sid_of(const std::string& text) {
    PSID sid = nullptr;
    EXPECT_NE(::ConvertStringSidToSidA(text.c_str(), &sid), 0) << text;
    std::vector<unsigned char> bytes(static_cast<const unsigned char*>(sid),
                                     static_cast<const unsigned char*>(sid) + ::GetLengthSid(sid));
    ::LocalFree(sid);
    return bytes;
  }

  struct Ace {
    BYTE flags;
    ACCESS_MASK mask;
    std::vector<unsigned char> sid;
  };

  static std::vector<Ace> aces_of(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    EXPECT_NE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr), 0);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    std::vector<Ace> aces;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      ::GetAce(dacl, i, &ace);
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      const auto* sid = reinterpret_cast<const unsigned char*>(&allowed->SidStart);
      aces.push_back({allowed->Header.AceFlags, allowed->Mask,
                      std::vector<unsigned char>(sid, sid + ::GetLengthSid(const_cast<unsigned char*>(sid)))});
    }
    ::LocalFree(sd);
    return aces;
  }

  // What Windows hands on to a child: entries marked for files (OI) or folders (CI), with
  // CREATOR OWNER becoming the child's owner. A folder keeps the inheritable ones to pass on.
  static std::vector<Ace> inherited(const std::vector<Ace>& parent, bool folder, const std::vector<unsigned char>& owner) {
    const auto creator_owner = sid_of("S-1-3-0");
    std::vector<Ace> child;
    for (const Ace& a : parent) {
      const BYTE wanted = folder ? CONTAINER_INHERIT_ACE : OBJECT_INHERIT_ACE;
      if ((a.flags & wanted) == 0) continue;
      const bool for_creator = a.sid == creator_owner;
      child.push_back({0, a.mask, for_creator ? owner : a.sid});
      if (folder) child.push_back({static_cast<BYTE>((a.flags & ~INHERIT_ONLY_ACE) | INHERIT_ONLY_ACE), a.mask, a.sid});
    }
    return child;
  }

  // The rights `aces` give `who` on the object itself.
  static ACCESS_MASK rights(const std::vector<Ace>& aces, const std::vector<unsigned char>& who) {
    ACCESS_MASK mask = 0;
    for (const Ace& a : aces) {
      if ((a.flags & INHERIT_ONLY_ACE) == 0 && a.sid == who) mask |= a.mask;
    }
    return mask;
  }

  const std::string me_ = service_sid(L"movraradioagent");
  const std::vector<unsigned char> service_ = sid_of(me_);
  const std::vector<unsigned char> local_service_ = sid_of("S-1-5-19");
  const std::vector<unsigned char> admins_ = sid_of("S-1-5-32-544");
  const std::vector<unsigned char> system_ = sid_of("S-1-5-18");
  const std::vector<Ace> dir_ = aces_of(program_directory_sddl(me_));
};

constexpr ACCESS_MASK CHANGE = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;

TEST_F(DirectoryAccess, TheServiceCanWriteNoneOfTheShippedFiles) {
  // The installer (SYSTEM) or an administrator made them: the program, its DLLs, settings.ini
  // copied by hand, and what the folders lib\, trbonet\lib\ and tzdata\ hold.
  for (const auto& maker : {system_, admins_}) {
    const auto top_file = inherited(dir_, false, maker);
    const auto folder = inherited(dir_, true, maker);
    const auto nested_file = inherited(folder, false, maker);
    for (const auto* aces : {&top_file, &folder, &nested_file}) {
      EXPECT_EQ(rights(*aces, service_) & (CHANGE | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY), 0u);
      EXPECT_EQ(rights(*aces, service_) & FILE_GENERIC_READ, FILE_GENERIC_READ) << "it reads and runs them";
      EXPECT_EQ(rights(*aces, maker) & FILE_ALL_ACCESS, FILE_ALL_ACCESS);
    }
  }
}

TEST_F(DirectoryAccess, TheServiceCreatesAndChangesItsOwnFilesInTheDirectoryOnly) {
  EXPECT_NE(rights(dir_, service_) & FILE_ADD_FILE, 0u) << "the log, the stores, the lock";
  EXPECT_EQ(rights(dir_, service_) & (DELETE | WRITE_DAC | FILE_DELETE_CHILD), 0u);
  const auto own = inherited(dir_, false, service_);
  EXPECT_EQ(rights(own, service_) & (FILE_GENERIC_WRITE | DELETE), FILE_GENERIC_WRITE | DELETE)
      << "it writes, rotates and removes what it made";
  EXPECT_EQ(rights(inherited(dir_, true, admins_), service_) & FILE_ADD_FILE, 0u) << "nothing added to lib\\";
}

TEST_F(DirectoryAccess, OtherLocalServiceProcessesGetNothing) {
  for (const auto& maker : {system_, service_}) {
    EXPECT_EQ(rights(inherited(dir_, false, maker), local_service_), 0u);
  }
  EXPECT_EQ(rights(dir_, local_service_), 0u);
}

TEST(SettingsAccess, OnlySystemAndAdministratorsMayChangeItAndTheServiceReadsIt) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_NE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
                settings_file_sddl(service_sid(L"movraradioagent")).c_str(), SDDL_REVISION_1, &sd, nullptr),
            0);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  EXPECT_EQ(other_writer(dacl, present != 0), std::nullopt);
  EXPECT_EQ(broad_reader(dacl, present != 0), std::nullopt);
  ::LocalFree(sd);
}

TEST(OtherWriter, NamesWhoElseMayChangeTheFile) {
  const AceCase cases[] = {
      {"users write", WinBuiltinUsersSid, FILE_GENERIC_WRITE, 0, "BUILTIN\\Users"},
      {"local service modify", WinLocalServiceSid, FILE_GENERIC_READ | FILE_GENERIC_WRITE, 0,
       "NT AUTHORITY\\LOCAL SERVICE"},
      {"everyone delete", WinWorldSid, DELETE, 0, "Everyone"},
      {"users read", WinBuiltinUsersSid, FILE_GENERIC_READ, 0, std::nullopt},
      {"users write inherit only", WinBuiltinUsersSid, FILE_GENERIC_WRITE, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE,
       std::nullopt},
      {"system full", WinLocalSystemSid, FILE_ALL_ACCESS, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto acl = acl_with(c);
    const auto writer = other_writer(reinterpret_cast<const ACL*>(acl.data()), true);
    EXPECT_EQ(writer.has_value(), c.reader.has_value()) << c.name;
    // Account names are the system's (and its language's); the SID form stands in where none.
    if (writer && c.reader) {
      EXPECT_FALSE(writer->empty()) << c.name;
    }
  }
  EXPECT_EQ(other_writer(nullptr, true), "Everyone");
}

}  // namespace
}  // namespace mra::service::windows
