// Arbitrary bytes as the texts the Movra client reads or builds addresses from: a header line
// and its Retry-After value, a URI reference and its resolution, a path segment to encode, the
// service address and API path. What must hold: nothing throws; a Retry-After asks for 0 to
// MAX_RETRY_AFTER, exactly the number for delay-seconds, the same with blanks around it, and
// never longer for a later now; a URI reference splits and joins back to the same text;
// resolving a resolved address against an empty reference gives it back without fragment; an
// encoded segment holds only what a segment carries and decodes to the input.
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "movra/retry_after.h"
#include "movra/service_address.h"
#include "movra/uri_reference.h"

namespace {

using namespace mra;
using std::chrono::seconds;

void require(bool holds) {
  if (!holds) std::abort();
}

void check_retry_after(std::string_view value) {
  const common::UtcTime now = common::make_utc(2026, 12, 18, 12, 0, 0);
  const auto wait = movra::retry_after_delay(value, now);
  if (wait) require(*wait >= seconds(0) && *wait <= movra::MAX_RETRY_AFTER);
  // Blanks around the value change nothing.
  require(movra::retry_after_delay(" \t" + std::string(value) + "\t ", now) == wait);
  // Time only shortens the wait a date asks for.
  const auto later = movra::retry_after_delay(value, now + seconds(90));
  require(later.has_value() == wait.has_value());
  if (wait) require(*later <= *wait);
  // Delay-seconds: exactly that many, capped.
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    require(!wait);
    return;
  }
  const std::string_view digits = value.substr(first, value.find_last_not_of(" \t") - first + 1);
  bool all_digits = true;
  long long number = 0;
  for (const char c : digits) {
    all_digits = all_digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (all_digits) number = std::min<long long>(number * 10 + (c - '0'), 1'000'000);
  }
  if (all_digits) require(wait == std::min(seconds(number), movra::MAX_RETRY_AFTER));
  // Times at the ends of the range: no overflow in the difference.
  movra::retry_after_delay(value, common::earliest_time());
  movra::retry_after_delay(value, common::make_utc(9999, 12, 31, 23, 59, 59, 999999));
}

void check_header_line(std::string_view line) {
  const auto value = movra::retry_after_header_value(line);
  if (!value) return;
  require(value->data() >= line.data() && value->data() + value->size() <= line.data() + line.size());
  require(value->empty() || (value->front() != ' ' && value->front() != '\t' && value->back() != '\r' &&
                             value->back() != '\n' && value->back() != ' '));
  check_retry_after(*value);
}

void check_uri(std::string_view text) {
  require(movra::UriParts::parse(text).text() == text);
}

void check_resolution(std::string_view base, std::string_view reference) {
  const std::string target = movra::resolve_reference(base, reference);
  check_uri(target);
  auto without_fragment = movra::UriParts::parse(target);
  without_fragment.fragment.reset();
  require(movra::resolve_reference(target, "") == without_fragment.text());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void check_segment(std::string_view text) {
  const std::string encoded = movra::percent_encode_segment(text);
  constexpr std::string_view carried =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=:@";
  std::string decoded;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c != '%') {
      require(carried.find(c) != std::string_view::npos);
      decoded += c;
      continue;
    }
    require(i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 && hex_value(encoded[i + 2]) >= 0);
    decoded += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
    i += 2;
  }
  require(decoded == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_header_line(text);
  check_retry_after(text);
  check_uri(text);
  check_segment(text);
  // Two texts in one input: split at the first line end.
  const auto cut = text.find('\n');
  const std::string_view first = text.substr(0, cut);
  const std::string_view second = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  check_resolution(first, second);
  movra::https_address_problem(first);
  movra::service_address_problem(first, second);
  return 0;
}
