/*
 * Turns JSON values into one-line ASCII text. json_text starts an empty string and write_value
 * walks the value depth first, appending to that one string, while real_text lays out
 * floating-point numbers and append_json_string checks and escapes strings and member names. A
 * value that JSON cannot carry ends the walk with a JsonWriteError, and as the string is local to
 * json_text, the half-written text goes with it.
 */
#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace mra::common {

// Takes digits and exponent out of the scientific form and lays them out again: 1234.5 arrives as
// 1.2345e+03, so digits is 12345, exp10 is 3 and the point goes after four digits.
std::string real_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Scientific form still yields the shortest round-trip digits; the layout is ours.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc{}) throw JsonWriteError("cannot format a real number");
  std::string_view s(buf, static_cast<size_t>(end - buf));
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  const size_t epos = s.find('e');
  std::string digits;
  for (char c : s.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  const char* exp_start = s.data() + epos + 1;
  // from_chars accepts a minus sign but no plus sign; without this step exp10 would stay 0 for
  // 1e+02.
  if (*exp_start == '+') ++exp_start;
  std::from_chars(exp_start, s.data() + s.size(), exp10);

  std::string out = negative ? "-" : "";
  if (exp10 < -4 || exp10 >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1, std::string::npos);
    }
    char e[32];
    std::snprintf(e, sizeof e, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += e;
  } else if (exp10 < 0) {
    out += "0.";
    // For 0.00012, digits is 12 and exp10 is -4, so three zeros stand between the point and the
    // digits.
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  } else {
    const size_t intlen = static_cast<size_t>(exp10) + 1;
    // For 100.0, digits is just 1 and exp10 is 2, so two zeros fill up the integer part before the
    // .0 is added.
    if (digits.size() <= intlen) {
      out += digits;
      out.append(intlen - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, intlen);
      out += '.';
      out.append(digits, intlen, std::string::npos);
    }
  }
  return out;
}

// Decodes one UTF-8 sequence per turn into cp, then writes it raw or escaped. On false, out keeps
// the opening quote and whatever was appended before the bad byte, so the caller has to discard
// it.
bool append_json_string(std::string_view in, std::string& out) {
  auto escape_unit = [&out](unsigned cp) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xFu];
  };
  out += '"';
  for (size_t i = 0; i < in.size();) {
    const auto c = static_cast<unsigned char>(in[i]);
    unsigned cp = 0;
    size_t n = 0;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1Fu;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0Fu;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07u;
      n = 4;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is refused instead of read past.
    if (i + n > in.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Each code point must use its shortest encoding: C0 80 would decode to 0 from two bytes and
    // is refused, as are lone surrogates.
    const bool overlong = (n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (cp >= 0x20 && cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          escape_unit(cp);
        } else {
          // U+1F600 leaves F600 here; its upper ten bits give d83d and its lower ten de00.
          cp -= 0x10000;
          escape_unit(0xD800 | (cp >> 10));
          escape_unit(0xDC00 | (cp & 0x3FF));
        }
    }
  }
  out += '"';
  return true;
}

namespace {

void write_value(const Json& j, std::string& out) {
  using V = Json::value_t;
  switch (j.type()) {
    case V::null: out += "null"; break;
    case V::boolean: out += j.get<bool>() ? "true" : "false"; break;
    case V::number_integer: out += std::to_string(j.get<std::int64_t>()); break;
    // Needs its own case: a value above the int64 maximum would come out negative if read as
    // signed.
    case V::number_unsigned: out += std::to_string(j.get<std::uint64_t>()); break;
    case V::number_float: {
      const double d = j.get<double>();
      if (!std::isfinite(d)) {
        throw JsonWriteError("Out of range float values are not JSON compliant: " + real_text(d));
      }
      out += real_text(d);
      break;
    }
    case V::string:
      if (!append_json_string(j.get_ref<const std::string&>(), out)) {
        throw JsonWriteError("text that is not valid UTF-8 cannot be written as JSON");
      }
      break;
    case V::array: {
      out += '[';
      bool first = true;
      for (const auto& e : j) {
        if (!first) out += ", ";
        first = false;
        write_value(e, out);
      }
      out += ']';
      break;
    }
    case V::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out += ", ";
        first = false;
        if (!append_json_string(k, out)) {
          throw JsonWriteError("a member name that is not valid UTF-8 cannot be written as JSON");
        }
        out += ": ";
        write_value(v, out);
      }
      out += '}';
      break;
    }
    default: throw JsonWriteError("binary values cannot be written as JSON");
  }
}

}  // namespace

std::string json_text(const Json& value) {
  std::string out;
  write_value(value, out);
  return out;
}

}  // namespace mra::common
