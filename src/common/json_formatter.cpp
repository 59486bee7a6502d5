#include "common/json_formatter.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/details/log_msg.h>

#include "common/log_context.h"
#include "common/log_formatter.h"
#include "common/platform.h"
#include "common/thread_name.h"

namespace mra::log {

namespace {

// Seconds since 1970 of a broken-down time read as if it were UTC; the difference of the
// local and the UTC reading of one instant is the local offset, with no time zone calls
// that differ between systems.
long long civil_seconds(const std::tm& tm) {
  using namespace std::chrono;
  const sys_days day{year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday};
  return day.time_since_epoch().count() * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

std::string iso_time(std::chrono::system_clock::time_point at) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(at);
  const std::tm local = common::platform::local_tm(secs);
  const long long offset_min = (civil_seconds(local) - civil_seconds(common::platform::utc_tm(secs))) / 60;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}{:02d}:{:02d}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, (ms + 1000) % 1000,
                     offset_min < 0 ? '-' : '+', std::llabs(offset_min) / 60, std::llabs(offset_min) % 60);
}

}  // namespace

void JsonFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  // Insertion order keeps the fields in the order operators read them.
  nlohmann::ordered_json line;
  line["time"] = iso_time(msg.time);
  line["level"] = level_text(msg.level);
  line["logger"] = std::string(msg.logger_name.data(), msg.logger_name.size());
  line["thread"] = common::current_thread_name();
  line["message"] = std::string(msg.payload.data(), msg.payload.size());
  const LogContext& context = current_log_context();
  if (context.radio_id) line["radio_id"] = *context.radio_id;
  if (context.task_kind) line["task_kind"] = *context.task_kind;
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  dest.append(text.data(), text.data() + text.size());
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> JsonFormatter::clone() const { return std::make_unique<JsonFormatter>(*this); }

}  // namespace mra::log
