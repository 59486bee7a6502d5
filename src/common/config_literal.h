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
struct Literal {
  enum class Kind { none, boolean, integer, real, text, stream, sequence, mapping };

  Kind kind = Kind::none;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;  // a string, or the stream name "sys.stdout" / "sys.stderr"
  std::vector<Literal> items;
  std::vector<std::pair<Literal, Literal>> entries;

  // How the value reads in an error message.
  std::string describe() const;
};

// Throws std::invalid_argument naming what could not be read.
Literal parse_literal(std::string_view text);

}  // namespace mra::log
