#include "service/windows/access_rules.h"

#include <gtest/gtest.h>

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
