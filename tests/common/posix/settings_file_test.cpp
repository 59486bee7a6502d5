// What a wrong settings name can point at on a POSIX system: devices and pipes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/settings.h"
#include "settings_read_error.h"
#include "temp_dir.h"

namespace mra::common {
namespace {

using testing::settings_read_error;

// /dev/zero never ends and a pipe without a writer blocks at its opening: each is refused
// before a byte is read, so that the start can neither hang nor fill the memory.
TEST(SettingsFileOnPosix, DevicesAndPipesAreRefusedWithoutReadingThem) {
  EXPECT_EQ(settings_read_error("/dev/zero"), "/dev/zero: is a character device, not a settings file");
  EXPECT_EQ(settings_read_error("/dev/null"), "/dev/null: is a character device, not a settings file");
  const testing::TempDir dir("mra-settings-fifo-");
  const std::string pipe = (dir.path / "settings.ini").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(settings_read_error(pipe), pipe + ": is a named pipe, not a settings file");
  // A link to a device is the device.
  const std::string link = (dir.path / "link.ini").string();
  std::filesystem::create_symlink("/dev/zero", link);
  EXPECT_EQ(settings_read_error(link), link + ": is a character device, not a settings file");
}

}  // namespace
}  // namespace mra::common
