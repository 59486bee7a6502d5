/*
 * Renders log records through JsonFormatter and parses each line back with a JSON library, so the
 * checks concern what a reader of the log receives and not the exact escaping. render builds a
 * record with a fixed time and formats it on the calling thread, where the active LogContextScope
 * and the thread name are picked up. The last test covers the scope itself, without a formatter.
 */
#include "common/json_formatter.h"

#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/details/log_msg.h>

#include "common/log.h"
#include "common/log_context.h"
#include "common/thread_name.h"
#include "tz_override.h"

namespace mra::log {
namespace {

// 2003-07-08 16:49:45.896 UTC
const auto kAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1057682985896));

// Builds the record by hand, without a logger or sink. spdlog's log_msg refers to the text and
// does not copy it, which is fine here because the text outlives the format call.
std::string render(std::string_view text, spdlog::level::level_enum level = spdlog::level::info) {
  const spdlog::details::log_msg msg(kAt, spdlog::source_loc{}, "movraradioagent", level,
                                     spdlog::string_view_t(text.data(), text.size()));
  JsonFormatter f;
  spdlog::memory_buf_t out;
  f.format(msg, out);
  return std::string(out.data(), out.size());
}

std::set<std::string> keys_of(const nlohmann::json& j) {
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  return keys;
}

// The result holds a newline and double quotes, both of which the formatter has to escape to keep
// the record on one line.
std::string exception_message() {
  try {
    throw std::runtime_error("connection \"reset\"");
  } catch (...) {
    return "Sending failed\n" + Logger::describe_failure(std::current_exception());
  }
}

TEST(JsonFormatter, EveryRecordIsOneParsableLineThatKeepsItsMessage) {
  const std::set<std::string> plain_keys = {"time", "level", "logger", "thread", "message"};
  // In the invalid UTF-8 row the two bad bytes ff and fe each become one U+FFFD (ef bf bd), while
  // the valid c3 a9 before them stays as it is.
  const struct {
    const char* name;
    std::string message;
    std::string parsed;  // what the "message" field reads back as
    LogContext context;
    std::set<std::string> keys;
  } cases[] = {
      {"plain", "Stopping MovraRadioAgentApp", "Stopping MovraRadioAgentApp", {}, plain_keys},
      {"quotes, newlines, controls", "a \"b\" \\c\nline\r\ttab\x01\x1f end", "a \"b\" \\c\nline\r\ttab\x01\x1f end",
       {}, plain_keys},
      {"invalid UTF-8", "caf\xc3\xa9 \xff\xfe bad", "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd bad", {}, plain_keys},
      {"exception with traceback", exception_message(), exception_message(), {}, plain_keys},
      {"radio and task", "Sent", "Sent", {std::string("4711"), std::string("device_event")},
       {"time", "level", "logger", "thread", "message", "radio_id", "task_kind"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    {
      // The context must be active while the record is formatted; the checks afterwards run
      // outside it.
      const LogContextScope scope(c.context);
      line = render(c.message);
    }
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(keys_of(j), c.keys) << line;
    EXPECT_EQ(j.at("message"), c.parsed);
    EXPECT_EQ(j.at("level"), "INFO");
    EXPECT_EQ(j.at("logger"), "movraradioagent");
    EXPECT_EQ(j.at("thread"), common::current_thread_name());
    // An absent key and an unset field both read as "" here. The key set compared above is what
    // tells absent from empty.
    EXPECT_EQ(j.value("radio_id", ""), c.context.radio_id.value_or(""));
    EXPECT_EQ(j.value("task_kind", ""), c.context.task_kind.value_or(""));
  }
}

TEST(JsonFormatter, TimeIsLocalWithItsOffsetAndLevelsReadAsInTextLines) {
  // POSIX zone strings count west of UTC as positive, so "XYZ-5:30" lies east: 16:49 plus 5:30
  // gives 22:19 and the offset +05:30.
  const struct {
    const char* tz;
    const char* time;
  } zones[] = {
      {"UTC", "2003-07-08T16:49:45.896+00:00"},
      {"XYZ-5:30", "2003-07-08T22:19:45.896+05:30"},
      {"XYZ+3", "2003-07-08T13:49:45.896-03:00"},
  };
  for (const auto& z : zones) {
    const testing::TzOverride tz(z.tz);
    EXPECT_EQ(nlohmann::json::parse(render("x")).at("time"), z.time) << z.tz;
  }
  EXPECT_EQ(nlohmann::json::parse(render("x", spdlog::level::warn)).at("level"), "WARNING");
  EXPECT_EQ(nlohmann::json::parse(render("x", spdlog::level::err)).at("level"), "ERROR");
}

TEST(LogContextScope, NestsAndRestoresTheOuterContext) {
  {
    const LogContextScope outer({std::string("1"), std::string("heartbeat")});
    {
      // The inner scope replaces the whole context, so its missing task_kind hides "heartbeat"
      // instead of inheriting it.
      const LogContextScope inner({std::string("2"), std::nullopt});
      EXPECT_EQ(current_log_context().radio_id, "2");
      EXPECT_FALSE(current_log_context().task_kind);
    }
    EXPECT_EQ(current_log_context().radio_id, "1");
    EXPECT_EQ(current_log_context().task_kind, "heartbeat");
  }
  EXPECT_FALSE(current_log_context().radio_id);
  EXPECT_FALSE(current_log_context().task_kind);
}

}  // namespace
}  // namespace mra::log
