// The program directory's lock as both systems keep it: a second holder is refused with the
// first one named, and the directory is free again once the first lets go.
#include "service/instance_lock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "service/errors.h"
#include "temp_dir.h"

namespace mra::service {
namespace {

namespace fs = std::filesystem;

// What a start in `mode` is told, or "(held)" when it got the lock (and let go at once).
std::string refusal(const fs::path& dir, const std::string& mode) {
  try {
    (void)hold_instance_lock(dir, mode);
  } catch (const ServiceError& e) {
    return e.what();
  }
  return "(held)";
}

std::string expected_refusal(const fs::path& dir, const std::string& mode) {
  return "another agent already runs from " + dir.string() + " (process " +
         std::to_string(common::platform::process_id()) + ", " + mode + "); stop it first";
}

// Opened again for every start, so that holding one open file is not what counts.
TEST(InstanceLockTest, ASecondStartIsRefusedNamingTheHolderUntilTheHolderLetsGo) {
  const testing::TempDir dir("mra-lock-");
  {
    const InstanceLock first = hold_instance_lock(dir.path, "console");
    EXPECT_EQ(refusal(dir.path, "service"), expected_refusal(dir.path, "console"));
    // A refused start leaves the holder's record as it was.
    EXPECT_EQ(refusal(dir.path, "console"), expected_refusal(dir.path, "console"));
  }
  std::optional<InstanceLock> next;
  ASSERT_NO_THROW(next.emplace(hold_instance_lock(dir.path, "service")));
  EXPECT_EQ(refusal(dir.path, "console"), expected_refusal(dir.path, "service"));
  next.reset();
  EXPECT_EQ(refusal(dir.path, "console"), "(held)");
}

TEST(InstanceLockTest, EachProgramDirectoryHasALockOfItsOwn) {
  const testing::TempDir one("mra-lock-");
  const testing::TempDir other("mra-lock-");
  const InstanceLock first = hold_instance_lock(one.path, "service");
  std::optional<InstanceLock> second;
  EXPECT_NO_THROW(second.emplace(hold_instance_lock(other.path, "console")));
  EXPECT_EQ(refusal(one.path, "console"), expected_refusal(one.path, "service"));
  EXPECT_EQ(refusal(other.path, "service"), expected_refusal(other.path, "console"));
}

// A crashed or killed agent leaves its file, with its record, behind: that stops nobody, and
// the new holder's record replaces whatever was there, a longer one included.
TEST(InstanceLockTest, WhateverAnEarlierRunLeftInTheFileTheNewHolderReplaces) {
  const std::vector<std::string> left_behind = {
      "",
      "999999 console\n",
      "4194303 service, with more text after it than any record of ours has\n",
      std::string(1000, 'x'),
  };
  for (const auto& text : left_behind) {
    SCOPED_TRACE(text);
    const testing::TempDir dir("mra-lock-");
    std::ofstream(dir.path / INSTANCE_LOCK_FILE, std::ios::binary) << text;
    std::optional<InstanceLock> held;
    ASSERT_NO_THROW(held.emplace(hold_instance_lock(dir.path, "console")));
    EXPECT_EQ(testing::file_bytes(dir.path / INSTANCE_LOCK_FILE),
              std::to_string(common::platform::process_id()) + " console\n");
    EXPECT_EQ(refusal(dir.path, "service"), expected_refusal(dir.path, "console"));
  }
}

// The holder writes its record just after it takes the lock, so a start in between reads an
// empty or unfinished line; and another program may hold the file. Only a whole record of ours
// names a process.
TEST(InstanceLockTest, TheRefusalNamesTheHolderOnlyFromAWholeRecord) {
  const fs::path dir = fs::path("opt") / "movra-radio-agent";
  const std::string plain = "another agent already runs from " + dir.string() + "; stop it first";
  struct Case {
    std::string record;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"1234 console\n", "another agent already runs from " + dir.string() + " (process 1234, console); stop it first"},
      {"77 service\n", "another agent already runs from " + dir.string() + " (process 77, service); stop it first"},
      {"", plain},
      {"1234", plain},
      {"1234 con", plain},
      {"1234 \n", plain},
      {"1234 console\n5678 service\n", plain},
      {"0 console\n", plain},
      {"-5 console\n", plain},
      {"12x console\n", plain},
      {"1234 console trailing\n", plain},
      {"1234 con$ole\n", plain},
      {"99999999999999999999999 console\n", plain},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(already_running_text(dir, c.record), c.expected) << '"' << c.record << '"';
  }
}

TEST(InstanceLockTest, AFolderThatCannotHoldTheFileIsReportedWithItsPath) {
  const testing::TempDir dir("mra-lock-");
  const fs::path missing = dir.path / "missing";
  try {
    (void)hold_instance_lock(missing, "console");
    FAIL() << "held a lock in a folder that does not exist";
  } catch (const ServiceError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("cannot open the lock file " + (missing / INSTANCE_LOCK_FILE).string() + ": ", 0), 0u)
        << text;
  }
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace mra::service
