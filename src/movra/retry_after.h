#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "common/time_text.h"

namespace mra::movra {

// The longest pause a Retry-After may ask for; a service that asks for more is asked again
// after this long.
inline constexpr std::chrono::seconds MAX_RETRY_AFTER{300};

// The wait a Retry-After header value asks for at `now`: delay-seconds or an HTTP date (any
// of the three forms HTTP allows), at most MAX_RETRY_AFTER; a date already past asks for none.
// Nothing for a value that is neither.
std::optional<std::chrono::seconds> retry_after_delay(std::string_view value, common::UtcTime now);

// The value of a header line as libcurl hands it over (line end included) when the line is a
// Retry-After header, the name in any case; nothing for any other line.
std::optional<std::string_view> retry_after_header_value(std::string_view line);

}  // namespace mra::movra
