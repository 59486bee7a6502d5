/*
 * Compiles a percent-style format into a list of literal and attribute fields once, in the
 * constructor, and then renders a record by walking that list. Parsing checks attribute names and
 * conversions against one table, so the rendering code relies on that check instead of testing
 * again. For a field, the record's value is fetched as text, a whole number or a real number, then
 * goes through the text path for 's' and 'r' or through snprintf for numeric conversions. The
 * table and the function that fetches values therefore have to change together.
 */
#include "common/log_formatter.h"


#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>

#include "common/platform.h"
#include "common/thread_name.h"

namespace mra::log {

namespace {

enum class Kind { text, whole, real };

struct AttributeInfo {
  std::string_view name;
  Kind kind;
};

// The kind given here must match the type attribute_value returns for that name: text for
// std::string, whole for long long, real for double. The constructor trusts it when it refuses
// numeric conversions on text, and append_number would throw from std::get if a string got
// through.
constexpr AttributeInfo kAttributes[] = {
    {"asctime", Kind::text},      {"created", Kind::real},      {"msecs", Kind::real},
    {"relativeCreated", Kind::real}, {"levelname", Kind::text}, {"levelno", Kind::whole},
    {"name", Kind::text},         {"message", Kind::text},      {"threadName", Kind::text},
    {"thread", Kind::whole},      {"process", Kind::whole},     {"processName", Kind::text},
    {"filename", Kind::text},     {"pathname", Kind::text},     {"module", Kind::text},
    {"funcName", Kind::text},     {"lineno", Kind::whole},
};

const AttributeInfo* find_attribute(std::string_view name) {
  for (const auto& a : kAttributes) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Set during static initialisation, so relativeCreated counts from about program start, not from
// the first record.
const auto process_start = std::chrono::system_clock::now();

using Value = std::variant<std::string, long long, double>;

// Trace and off have no number of their own and fall to 0, matching NOTSET in level_text.
long long level_number(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::debug: return 10;
    case spdlog::level::info: return 20;
    case spdlog::level::warn: return 30;
    case spdlog::level::err: return 40;
    case spdlog::level::critical: return 50;
    default: return 0;
  }
}

std::string asctime(const spdlog::details::log_msg& msg, const std::string& datefmt) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
  const std::tm tm = common::platform::local_tm(secs);
  const char* pattern = datefmt.empty() ? "%Y-%m-%d %H:%M:%S" : datefmt.c_str();
  // strftime needs its room up front: "%H:%M" gets 64 + 5 * 8 = 104 bytes. It returns 0 when the
  // text does not fit, and the resize then leaves an empty string.
  std::string out(64 + datefmt.size() * 8, '\0');
  const size_t n = std::strftime(out.data(), out.size(), pattern, &tm);
  out.resize(n);
  if (datefmt.empty()) {
    // strftime has no conversion for milliseconds, so the default layout adds them by hand,
    // zero-padded: 7 ms becomes ",007".
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
    out += fmt::format(",{:03d}", ms);
  }
  return out;
}

// Splits on both separators, since source paths may come with either; a path with no separator is
// returned whole.
std::string basename_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A float as its shortest round-trip text, always with a fractional part ("896.0").
std::string real_repr(double d) {
  std::string s = fmt::format("{}", d);
  // 896.0 formats as "896" and gains ".0", while "0.5" and "1e+20" already read as floats. The
  // finite test keeps "inf" and "nan" from gaining a suffix.
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

Value attribute_value(const std::string& name, const spdlog::details::log_msg& msg,
                      const std::string& datefmt) {
  const double created =
      std::chrono::duration<double>(msg.time.time_since_epoch()).count();
  const bool has_source = !msg.source.empty();
  if (name == "message") return std::string(msg.payload.data(), msg.payload.size());
  if (name == "name") return std::string(msg.logger_name.data(), msg.logger_name.size());
  if (name == "levelname") return std::string(level_text(msg.level));
  if (name == "levelno") return level_number(msg.level);
  if (name == "asctime") return asctime(msg, datefmt);
  if (name == "created") return created;
  // Whole milliseconds within the second, held as a double to match the table's real kind:
  // "%(msecs)s" gives "7.0", and "%(msecs)03d" gives "007".
  if (name == "msecs") {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000);
  }
  if (name == "relativeCreated") {
    return std::chrono::duration<double, std::milli>(msg.time - process_start).count();
  }
  // Looked up on the thread that runs the formatter, while the id on the next line comes from the
  // record, so the two agree when a record is formatted by the thread that logged it.
  if (name == "threadName") return common::current_thread_name();
  if (name == "thread") return static_cast<long long>(msg.thread_id);
  if (name == "process") return common::platform::process_id();
  if (name == "processName") return std::string("MainProcess");
  if (name == "pathname") return std::string(has_source ? msg.source.filename : "(unknown file)");
  if (name == "filename") return has_source ? basename_of(msg.source.filename) : "(unknown file)";
  if (name == "module") {
    if (!has_source) return std::string("(unknown file)");
    std::string base = basename_of(msg.source.filename);
    // Drops the last extension only, so "a.tab.cpp" gives "a.tab". A dot in first place is kept,
    // or ".profile" would become empty.
    if (const auto dot = base.rfind('.'); dot != std::string::npos && dot != 0) base.erase(dot);
    return base;
  }
  if (name == "funcName") return std::string(has_source && msg.source.funcname ? msg.source.funcname : "(unknown function)");
  if (name == "lineno") return static_cast<long long>(has_source ? msg.source.line : 0);
  // Parsing admits table names only, so this is reached just when a name is added to kAttributes
  // without a branch here.
  return std::string();
}

// Counts UTF-8 lead bytes by skipping continuation bytes (10xxxxxx), so a two-byte letter counts
// as one column for width and precision.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `count` code points of s.
std::string_view first_code_points(std::string_view s, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts where the next code point begins, so a multi-byte character is never split: for "añb"
      // and a count of 2 the cut falls at byte 3, giving "añ".
      if (seen == count) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Precision cuts first and width pads what is left. With "-8" and "INFO", the length is 4 and four
// blanks follow the text. Of the flags, only '-' matters for text.
void append_text(const PercentFormatter::Field& f, std::string text, spdlog::memory_buf_t& dest) {
  if (f.precision >= 0) text = std::string(first_code_points(text, static_cast<size_t>(f.precision)));
  const size_t len = code_points(text);
  // The comparison comes before the subtraction because both are unsigned, and text longer than
  // the width would otherwise wrap to a huge pad.
  const size_t pad = f.width > 0 && static_cast<size_t>(f.width) > len ? static_cast<size_t>(f.width) - len : 0;
  const bool left = f.flags.find('-') != std::string::npos;
  if (!left) dest.append(std::string(pad, ' '));
  dest.append(text);
  if (left) dest.append(std::string(pad, ' '));
}

// Rebuilds a printf spec from the parsed parts: flags "0", width 3 and conversion 'd' give
// "%03lld". A width or precision of -1 means it was not written and is left out.
void append_number(const PercentFormatter::Field& f, const Value& v, spdlog::memory_buf_t& dest) {
  std::string spec = "%" + f.flags;
  if (f.width >= 0) spec += std::to_string(f.width);
  if (f.precision >= 0) {
    spec += '.';
    spec += std::to_string(f.precision);
  }
  char buf[128];
  int n = 0;
  const bool integral = f.conversion == 'd' || f.conversion == 'i' || f.conversion == 'u' ||
                        f.conversion == 'x' || f.conversion == 'X' || f.conversion == 'o';
  if (integral) {
    // A real value under an integer conversion is truncated toward zero, so 12.9 prints as 12.
    long long whole = std::holds_alternative<long long>(v) ? std::get<long long>(v)
                                                           : static_cast<long long>(std::get<double>(v));
    // The length modifier must match the long long argument. 'i' and 'u' are both turned into 'd',
    // so a negative value keeps its sign.
    spec += "ll";
    spec += f.conversion == 'i' || f.conversion == 'u' ? 'd' : f.conversion;
    n = std::snprintf(buf, sizeof buf, spec.c_str(), whole);
  } else {
    const double real = std::holds_alternative<double>(v) ? std::get<double>(v)
                                                          : static_cast<double>(std::get<long long>(v));
    spec += f.conversion;
    n = std::snprintf(buf, sizeof buf, spec.c_str(), real);
  }
  // snprintf returns the length the full text would have had, which can exceed the buffer, so the
  // copy is capped at 127 bytes. A negative result appends nothing.
  if (n > 0) dest.append(buf, buf + std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

}  // namespace

PercentFormatter::PercentFormatter(const std::string& format, std::string datefmt)
    : datefmt_(std::move(datefmt)) {
  std::string literal;
  size_t i = 0;
  // Text between fields collects into one literal, "%%" included: "100%% %(name)s" gives "100% "
  // and then the field. The clear makes the moved-from string usable again.
  const auto flush_literal = [&] {
    if (!literal.empty()) fields_.push_back(Field{std::move(literal), {}, {}, -1, -1, 's'});
    literal.clear();
  };
  while (i < format.size()) {
    const char c = format[i];
    if (c != '%') {
      literal += c;
      ++i;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    }
    if (i + 1 >= format.size() || format[i + 1] != '(') {
      throw std::invalid_argument("a lone '%' in format '" + format + "' (write %% for a percent sign)");
    }
    const size_t close = format.find(')', i + 2);
    if (close == std::string::npos) throw std::invalid_argument("unclosed '%(' in format '" + format + "'");
    Field field;
    field.attribute = format.substr(i + 2, close - i - 2);
    const AttributeInfo* info = find_attribute(field.attribute);
    if (info == nullptr) {
      throw std::invalid_argument("unknown attribute '" + field.attribute + "' in format '" + format + "'");
    }
    size_t j = close + 1;
    // '0' is consumed here as a flag, so "03d" parses as flag "0" and width 3.
    while (j < format.size() && std::string_view("-0+ #").find(format[j]) != std::string_view::npos) {
      field.flags += format[j++];
    }
    const auto read_number = [&]() {
      int n = 0;
      bool any = false;
      // The bound keeps the number to four digits and so from overflowing. In "12345d" reading
      // stops at 1234, and the '5' is then refused as a conversion type.
      while (j < format.size() && format[j] >= '0' && format[j] <= '9' && n < 1000) {
        n = n * 10 + (format[j++] - '0');
        any = true;
      }
      return any ? n : -1;
    };
    field.width = read_number();
    if (j < format.size() && format[j] == '.') {
      ++j;
      field.precision = read_number();
      // A dot without digits means precision 0, as in printf, so "%(message).s" prints nothing.
      if (field.precision < 0) field.precision = 0;
    }
    if (j >= format.size()) throw std::invalid_argument("field '%(" + field.attribute + ")' has no type");
    field.conversion = format[j++];
    const std::string_view numeric = "diuoxXeEfFgG";
    if (field.conversion != 's' && field.conversion != 'r' &&
        numeric.find(field.conversion) == std::string_view::npos) {
      throw std::invalid_argument("field '%(" + field.attribute + ")' has an unsupported type '" +
                                  std::string(1, field.conversion) + "'");
    }
    if (numeric.find(field.conversion) != std::string_view::npos && info->kind == Kind::text) {
      throw std::invalid_argument("field '%(" + field.attribute + ")" + field.conversion +
                                  "' needs a number, but " + field.attribute + " is text");
    }
    // The pending literal goes in before the field, which keeps the list in the order of the
    // format.
    flush_literal();
    fields_.push_back(std::move(field));
    i = j;
  }
  flush_literal();
}

void PercentFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  for (const Field& f : fields_) {
    // An empty attribute can only mean literal text, because "%()s" fails the table lookup during
    // parsing.
    if (f.attribute.empty()) {
      dest.append(f.literal);
      continue;
    }
    const Value v = attribute_value(f.attribute, msg, datefmt_);
    if (f.conversion == 's' || f.conversion == 'r') {
      std::string text;
      if (const auto* s = std::get_if<std::string>(&v)) {
        text = f.conversion == 'r' ? quoted(*s) : *s;
      } else if (const auto* n = std::get_if<long long>(&v)) {
        text = std::to_string(*n);
      } else {
        text = real_repr(std::get<double>(v));
      }
      append_text(f, std::move(text), dest);
    } else {
      append_number(f, v, dest);
    }
  }
  dest.push_back('\n');
}

// Copies the parsed fields, so a clone does not parse or check the format again.
std::unique_ptr<spdlog::formatter> PercentFormatter::clone() const {
  return std::make_unique<PercentFormatter>(*this);
}

std::string_view level_text(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

}  // namespace mra::log
