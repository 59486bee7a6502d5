/*
 * Reads one Python-style literal into a Literal tree by recursive descent, in a single pass over
 * the text. value() looks at the next character and hands over to the reader for that form, and
 * the readers of sequences and mappings call value() again for their members. All of them advance
 * the same position, which is also where an error message takes its column from. A failure leaves
 * by exception, so no partial result reaches the caller.
 */
#include "common/config_literal.h"

#include <charconv>
#include <stdexcept>

namespace mra::log {

namespace {

// Syslog facility codes as the handler classes number them (unshifted).
constexpr std::pair<std::string_view, int> kSyslogNames[] = {
    {"LOG_KERN", 0},      {"LOG_USER", 1},      {"LOG_MAIL", 2},     {"LOG_DAEMON", 3},
    {"LOG_AUTH", 4},      {"LOG_SYSLOG", 5},    {"LOG_LPR", 6},      {"LOG_NEWS", 7},
    {"LOG_UUCP", 8},      {"LOG_CRON", 9},      {"LOG_AUTHPRIV", 10}, {"LOG_FTP", 11},
    {"LOG_LOCAL0", 16},   {"LOG_LOCAL1", 17},   {"LOG_LOCAL2", 18},  {"LOG_LOCAL3", 19},
    {"LOG_LOCAL4", 20},   {"LOG_LOCAL5", 21},   {"LOG_LOCAL6", 22},  {"LOG_LOCAL7", 23},
};

// Deeper than any handler's arguments go: a file nested further is damaged or hostile, and each
// level is a call on the stack.
constexpr int MAX_DEPTH = 64;

// Serves one parse: position and depth only start at zero on construction. It holds a view, so the
// text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Literal parse_all() {
    Literal v = value();
    skip_blanks();
    // The text must hold one value and nothing more: "1 2" stops here with "unexpected text at
    // column 3".
    if (pos_ != s_.size()) fail("unexpected text");
    return v;
  }

 private:
  // The column counts bytes from 1 at the current position, so a reader that wants to point at the
  // start of something must move pos_ back first.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument(what + " at column " + std::to_string(pos_ + 1) + " of '" + std::string(s_) + "'");
  }

  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // Skips blanks even when the character is not there, which is harmless because blanks between
  // tokens carry no meaning. The character itself is consumed only on a match.
  bool eat(char c) {
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  Literal value() {
    skip_blanks();
    if (pos_ >= s_.size()) fail("a value is missing");
    const char c = s_[pos_];
    if (c == '(' || c == '[' || c == '{') {
      // Tested before going down, so 64 nested brackets pass and the 65th is refused. The count
      // drops again after each bracket, so siblings do not add up.
      if (depth_ == MAX_DEPTH) fail("a value nested deeper than " + std::to_string(MAX_DEPTH) + " levels");
      ++depth_;
      Literal out = c == '{' ? mapping() : sequence(c == '(' ? ')' : ']', c == '(');
      --depth_;
      return out;
    }
    if (c == '\'' || c == '"') return string_literal(false);
    // An r starts a raw string only with a quote right behind it; otherwise it is the first letter
    // of a name.
    if ((c == 'r' || c == 'R') && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '\'' || s_[pos_ + 1] == '"')) {
      ++pos_;
      return string_literal(true);
    }
    if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return number();
    return name();
  }

  // Tuples and lists give the same kind, so the caller cannot tell "(1, 2)" from "[1, 2]". Testing
  // for the bracket at the top of the loop lets "()" and a trailing comma as in "(1, 2,)" through.
  Literal sequence(char close, bool tuple) {
    ++pos_;
    Literal out;
    out.kind = Literal::Kind::sequence;
    bool comma_seen = false;
    while (!eat(close)) {
      out.items.push_back(value());
      if (eat(',')) {
        // Tells "(5,)", a sequence of one item, from "(5)", which is the integer 5.
        comma_seen = true;
        continue;
      }
      if (!eat(close)) fail(std::string("expected ',' or '") + close + "'");
      // "(x)" is x itself, not a tuple.
      if (tuple && !comma_seen && out.items.size() == 1) return out.items.front();
      return out;
    }
    return out;
  }

  Literal mapping() {
    ++pos_;
    Literal out;
    out.kind = Literal::Kind::mapping;
    while (!eat('}')) {
      Literal key = value();
      if (!eat(':')) fail("expected ':'");
      Literal val = value();
      // Keys may be of any kind and duplicates are all kept in written order; which one counts is
      // up to the reader of the entries.
      out.entries.push_back(LiteralEntry{std::move(key), std::move(val)});
      if (eat(',')) continue;
      if (!eat('}')) fail("expected ',' or '}'");
      return out;
    }
    return out;
  }

  // Numeric escapes name code points, not bytes: "\xe9" is 0xE9, which becomes the two bytes 0xC3
  // 0xA9.
  static void append_utf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  unsigned long hex_digits(size_t count) {
    if (pos_ + count > s_.size()) fail("a short escape");
    unsigned long v = 0;
    const auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + count, v, 16);
    // from_chars stops quietly at the first character that is no hex digit, so the end is compared
    // too: "\x4g" reads one digit and fails. The position has not moved yet, so the column points
    // at the digits.
    if (ec != std::errc{} || end != s_.data() + pos_ + count) fail("a bad escape");
    pos_ += count;
    return v;
  }

  Literal string_literal(bool raw) {
    const char quote = s_[pos_++];
    Literal out;
    out.kind = Literal::Kind::text;
    for (;;) {
      if (pos_ >= s_.size()) fail("an unterminated string");
      const char c = s_[pos_++];
      if (c == quote) break;
      if (c != '\\') {
        out.text += c;
        continue;
      }
      if (pos_ >= s_.size()) fail("an unterminated string");
      const char e = s_[pos_++];
      if (raw) {
        // Raw strings keep the backslash; it only stops a quote from ending the string.
        out.text += '\\';
        // The escaped character is taken together with its backslash, so the loop never sees an
        // escaped quote as the closing one.
        out.text += e;
        continue;
      }
      switch (e) {
        case '\\': out.text += '\\'; break;
        case '\'': out.text += '\''; break;
        case '"': out.text += '"'; break;
        case 'a': out.text += '\a'; break;
        case 'b': out.text += '\b'; break;
        case 'f': out.text += '\f'; break;
        case 'n': out.text += '\n'; break;
        case 'r': out.text += '\r'; break;
        case 't': out.text += '\t'; break;
        case 'v': out.text += '\v'; break;
        case 'x': append_utf8(out.text, hex_digits(2)); break;
        case 'u': append_utf8(out.text, hex_digits(4)); break;
        case 'U': append_utf8(out.text, hex_digits(8)); break;
        // A backslash at the end of a line joins it to the next; neither character is kept.
        case '\n': break;
        default:
          if (e >= '0' && e <= '7') {
            unsigned v = static_cast<unsigned>(e - '0');
            // Up to two more octal digits follow the first: "\101" gives 1, then 8, then 65, the
            // letter A.
            for (int k = 0; k < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++k) {
              v = v * 8 + static_cast<unsigned>(s_[pos_++] - '0');
            }
            append_utf8(out.text, v);
          } else {
            // An unknown escape is kept as written, backslash included ('C:\logs').
            out.text += '\\';
            out.text += e;
          }
      }
    }
    return out;
  }

  Literal number() {
    const size_t start = pos_;
    if (s_[pos_] == '+' || s_[pos_] == '-') ++pos_;
    bool real = false;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c >= '0' && c <= '9') {
        ++pos_;
      } else if (c == '.' || c == 'e' || c == 'E') {
        real = true;
        ++pos_;
        // A sign belongs to the number only right after the exponent letter, as in "1e-5";
        // anywhere else it ends the scan.
        if ((c == 'e' || c == 'E') && pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      } else {
        break;
      }
    }
    std::string_view text = s_.substr(start, pos_ - start);
    // from_chars takes a leading minus but no plus.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    Literal out;
    if (real) {
      out.kind = Literal::Kind::real;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.real);
      // The scan above is loose and takes "1.2.3" whole; the mismatch of the end refuses it here.
      // A value out of range fails through ec.
      if (ec != std::errc{} || end != text.data() + text.size()) fail("a bad number");
    } else {
      out.kind = Literal::Kind::integer;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out.integer);
      if (ec != std::errc{} || end != text.data() + text.size()) fail("a bad number");
    }
    return out;
  }

  Literal name() {
    const size_t start = pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (!(c == '_' || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) break;
      ++pos_;
    }
    std::string_view n = s_.substr(start, pos_ - start);
    if (n.empty()) fail("unexpected character");
    Literal out;
    // A fresh Literal already has the kind none.
    if (n == "None") return out;
    if (n == "True" || n == "False") {
      out.kind = Literal::Kind::boolean;
      out.boolean = n == "True";
      return out;
    }
    if (n == "sys.stdout" || n == "sys.stderr") {
      out.kind = Literal::Kind::stream;
      out.text = std::string(n);
      return out;
    }
    std::string_view bare = n;
    // The prefix is optional, so "logging.handlers.SysLogHandler.LOG_LOCAL0" and the same name
    // without "logging." both give 16.
    if (bare.substr(0, 8) == "logging.") bare.remove_prefix(8);
    if (bare == "handlers.SYSLOG_UDP_PORT" || bare == "handlers.SYSLOG_TCP_PORT") {
      out.kind = Literal::Kind::integer;
      out.integer = 514;
      return out;
    }
    constexpr std::string_view facility_prefix = "handlers.SysLogHandler.";
    if (bare.substr(0, facility_prefix.size()) == facility_prefix) {
      const std::string_view constant = bare.substr(facility_prefix.size());
      for (const auto& [cname, code] : kSyslogNames) {
        if (constant == cname) {
          out.kind = Literal::Kind::integer;
          out.integer = code;
          return out;
        }
      }
    }
    // Moves back so that the column points at the start of the name, not past its end. An unknown
    // facility constant ends up here as well.
    pos_ = start;
    std::string what(1, '\'');
    what.append(n).append("' is not a literal value");
    fail(what);
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

Literal parse_literal(std::string_view text) { return Parser(text).parse_all(); }

// Containers are only named, not written out, which keeps a message short however large the value
// is.
std::string Literal::describe() const {
  switch (kind) {
    case Kind::none: return "None";
    case Kind::boolean: return boolean ? "True" : "False";
    case Kind::integer: return std::to_string(integer);
    case Kind::real: return std::to_string(real);
    case Kind::text: return "'" + text + "'";
    case Kind::stream: return text;
    case Kind::sequence: return "a sequence";
    case Kind::mapping: return "a dict";
  }
  return "?";
}

}  // namespace mra::log
