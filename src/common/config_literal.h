#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mra::log {

// A value written in the "args" and "kwargs" of a logging handler section. Only literals are
// read: strings, numbers, True/False/None, tuples, lists, dicts, and a few well-known names
// (sys.stdout, sys.stderr, the syslog facility constants). Nothing is ever evaluated.
struct LiteralEntry;

struct Literal {
  enum class Kind { none, boolean, integer, real, text, stream, sequence, mapping };

  Kind kind = Kind::none;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;  // a string, or the stream name "sys.stdout" / "sys.stderr"
  std::vector<Literal> items;
  std::vector<LiteralEntry> entries;  // a mapping's key and value pairs, in order

  // How the value reads in an error message.
  std::string describe() const;
};

// One key and value of a mapping. A struct of its own rather than std::pair, which clang's
// libstdc++ checks refuse for a member type that is still incomplete.
struct LiteralEntry {
  Literal first;
  Literal second;
};

// Throws std::invalid_argument naming what could not be read.
Literal parse_literal(std::string_view text);

}  // namespace mra::log
