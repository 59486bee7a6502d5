#include "movra/retry_after.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace mra::movra {

std::optional<std::chrono::seconds> retry_after_delay(std::string_view value, common::UtcTime now) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  value = value.substr(first, value.find_last_not_of(" \t") - first + 1);

  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c) != 0; })) {
    // Any number of digits: past the cap the rest does not matter, and it cannot overflow.
    long long seconds = 0;
    for (const char c : value) {
      seconds = std::min<long long>(seconds * 10 + (c - '0'), MAX_RETRY_AFTER.count());
    }
    return std::chrono::seconds(seconds);
  }
  // Each HTTP date form starts with the day's name; libcurl reads them (IMF-fixdate, RFC 850,
  // asctime) as it does for cookies, and would make a date of other text too.
  if (std::isalpha(static_cast<unsigned char>(value.front())) == 0) return std::nullopt;
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  // Compared in whole seconds first: libcurl reads years far beyond what a clock of
  // microseconds holds, and such a date only asks for the cap.
  const auto ahead = std::chrono::seconds(at) - std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  if (ahead > MAX_RETRY_AFTER) return MAX_RETRY_AFTER;
  if (ahead < std::chrono::seconds(0)) return std::chrono::seconds(0);
  const auto wait = std::chrono::ceil<std::chrono::seconds>(common::UtcTime(std::chrono::seconds(at)) - now);
  return std::clamp(wait, std::chrono::seconds(0), MAX_RETRY_AFTER);
}

std::optional<std::string_view> retry_after_header_value(std::string_view line) {
  constexpr std::string_view name = "retry-after:";
  if (line.size() < name.size() || !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return std::nullopt;
  }
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
  return value;
}

}  // namespace mra::movra
