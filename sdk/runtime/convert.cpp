/*
 * Converts a Value to a plain number, boolean or string by switching on its kind. Both integer
 * conversions share one helper that takes the limits and the type name for messages, while the
 * double and boolean ones have their own switches. Texts are trimmed before parsing and must be
 * consumed to the end. Failures are exceptions: a bad text, a number outside the integer range and
 * a kind with no conversion each have their own type. No state is held.
 */
#include "sdk/runtime/convert.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "sdk/runtime/errors.h"

namespace mra::sdk::convert {

namespace {

// Returns a view into the caller's characters, valid only as long as they are. A text of blanks
// becomes empty, which the parsers below refuse. The cast to unsigned char is needed because
// isspace is undefined for negative values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Never returns, which is why the default branches that call it need no return value.
[[noreturn]] void no_cast(const Value& v, const char* to) {
  throw InvalidCastError("Invalid cast from '" + v.type_name() + "' to '" + to + "'.");
}

std::int64_t integer(const Value& v, std::int64_t lo, std::int64_t hi, const char* to) {
  auto range = [&](long double x) -> std::int64_t {
    // Compared before the cast, because casting a floating value beyond the target's range is
    // undefined in C++. With the Int32 limits, 2147483648 is above 2147483647 and throws.
    if (x < static_cast<long double>(lo) || x > static_cast<long double>(hi)) {
      throw OverflowError(std::string("Value was either too large or too small for an ") + to + ".");
    }
    return static_cast<std::int64_t>(x);
  };
  switch (v.kind()) {
    case Value::Kind::Null: return 0;
    case Value::Kind::Boolean: return v.as_bool() ? 1 : 0;
    case Value::Kind::Integer: return range(static_cast<long double>(v.as_int()));
    case Value::Kind::Enum: return range(static_cast<long double>(v.as_enum().value));
    case Value::Kind::Real: {
      const double d = v.as_real();
      // NaN compares false with both limits, so the range check alone would let it through to the
      // cast.
      if (std::isnan(d)) throw OverflowError(std::string("Value was either too large or too small for an ") + to + ".");
      // Rounding comes before the range check: 2.5 gives 2 and 3.5 gives 4, and 2147483647.4 still
      // fits an Int32 while 2147483647.5 rounds up and overflows.
      return range(static_cast<long double>(std::nearbyint(d)));  // default rounding: half to even
    }
    case Value::Kind::Text: {
      std::string_view s = trim(v.as_text());
      // from_chars accepts a leading minus but not a plus.
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      std::int64_t out = 0;
      auto res = std::from_chars(s.data(), s.data() + s.size(), out);
      // Trailing characters are tested before overflow: "12.5" stops at the point and is a format
      // error, while a string of twenty nines is read to its end and reaches the overflow case
      // below.
      if (s.empty() || res.ec == std::errc::invalid_argument || res.ptr != s.data() + s.size()) {
        throw FormatError("Input string was not in a correct format.");
      }
      if (res.ec == std::errc::result_out_of_range) {
        throw OverflowError(std::string("Value was either too large or too small for an ") + to + ".");
      }
      // The text was parsed as 64 bits, so "3000000000" gets this far and is refused here for
      // Int32.
      return range(static_cast<long double>(out));
    }
    default: no_cast(v, to);
  }
}

}  // namespace

std::int32_t to_int32(const Value& v) {
  return static_cast<std::int32_t>(
      integer(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "Int32"));
}

std::int64_t to_int64(const Value& v) {
  return integer(v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "Int64");
}

double to_double(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return 0.0;
    case Value::Kind::Boolean: return v.as_bool() ? 1.0 : 0.0;
    case Value::Kind::Integer:
    case Value::Kind::Real: return v.as_real();
    case Value::Kind::Enum: return static_cast<double>(v.as_enum().value);
    case Value::Kind::Text: {
      std::string_view s = trim(v.as_text());
      if (!s.empty() && s.front() == '+') s.remove_prefix(1);
      double out = 0;
      auto res = std::from_chars(s.data(), s.data() + s.size(), out);
      // Here any parse error is a format error, a number too large for a double included.
      // from_chars ignores the locale, so "1.5" is read and "1,5" is refused.
      if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size()) {
        throw FormatError("Input string was not in a correct format.");
      }
      return out;
    }
    default: no_cast(v, "Double");
  }
}

bool to_boolean(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Boolean: return v.as_bool();
    case Value::Kind::Integer: return v.as_int() != 0;
    // No rounding takes place, so 0.5 is true although to_int32 turns it into 0.
    case Value::Kind::Real: return v.as_real() != 0.0;
    case Value::Kind::Enum: return v.as_enum().value != 0;
    case Value::Kind::Text: {
      // A copy, since lowering the case needs characters it may change. Only the two words pass:
      // the text "1" is a format error, although the integer 1 is true.
      std::string s(trim(v.as_text()));
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (s == "true") return true;
      if (s == "false") return false;
      throw FormatError("String was not recognized as a valid Boolean.");
    }
    default: no_cast(v, "Boolean");
  }
}

std::string to_string(const Value& v) { return v.text(); }

}  // namespace mra::sdk::convert
