/*
 * Exercises the logger tree: level inheritance, propagation to the parent, exception text, level
 * parsing and filtering. Loggers are looked up by dotted name, and the same name gives the same
 * object, so a setting made in one call is seen by the next. LogCapture collects what reaches a
 * named logger.
 */
#include "common/log.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace mra::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  // Levels and propagation flags stay on the shared loggers, so without the reset they would leak
  // into the next test.
  void TearDown() override { reset(); }
};

TEST_F(LogTest, ChildWithoutLevelTakesNearestAncestors) {
  get("trbonet").set_level(Level::error);
  Logger& child = get("trbonet.assemblies");
  EXPECT_EQ(child.parent(), &get("trbonet"));
  EXPECT_EQ(child.effective_level(), Level::error);
  EXPECT_FALSE(child.is_enabled_for(Level::warning));
  child.set_level(Level::debug);
  EXPECT_TRUE(child.is_enabled_for(Level::debug));
}

TEST_F(LogTest, RecordsPropagateUntilPropagateIsOff) {
  testing::LogCapture parent("trbonet");
  testing::LogCapture child("trbonet.assemblies");
  get("trbonet.assemblies").info("Loaded {}", "NS.Shared");
  EXPECT_EQ(child.lines(), std::vector<std::string>{"INFO Loaded NS.Shared"});
  EXPECT_EQ(parent.lines(), std::vector<std::string>{"INFO Loaded NS.Shared"});
  get("trbonet.assemblies").set_propagate(false);
  get("trbonet.assemblies").info("again");
  // The second record stops at the child: the parent stays at one line while the child has two.
  EXPECT_EQ(parent.lines().size(), 1u);
  EXPECT_EQ(child.lines().size(), 2u);
}

TEST_F(LogTest, ExceptionAppendsTypeAndText) {
  testing::LogCapture capture("MovraClient");
  try {
    throw std::invalid_argument("bad value");
  } catch (...) {
    get("MovraClient").exception(std::current_exception(), "Posting observation. path: {}", "p");
  }
  ASSERT_EQ(capture.messages(Level::error).size(), 1u);
  // The exception goes on a line of its own, with its type named without "std::".
  EXPECT_EQ(capture.messages(Level::error)[0], "Posting observation. path: p\ninvalid_argument: bad value");
}

TEST_F(LogTest, LevelNamesAndNumbersParse) {
  EXPECT_EQ(parse_level("WARNING"), Level::warning);
  EXPECT_EQ(parse_level("10"), Level::debug);
  EXPECT_EQ(parse_level("NOTSET"), Level::notset);
  EXPECT_EQ(parse_level("verbose"), std::nullopt);
  // 15 lies between two levels and is refused, not rounded to one.
  EXPECT_EQ(parse_level("15"), std::nullopt);
}

TEST_F(LogTest, DisabledLevelsAreNotFormatted) {
  testing::LogCapture capture("workers.radio_proxy", Level::info);
  get("workers.radio_proxy").debug("hidden {}", 1);
  get("workers.radio_proxy").info("shown {}", 2);
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"INFO shown 2"});
}

}  // namespace
}  // namespace mra::log
