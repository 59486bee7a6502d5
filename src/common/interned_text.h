#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace mra::common {

// A short text from a small set (a record member's name, an event's action), kept once per
// process however many items carry it: an item holds a pointer, not a string of its own. The
// set is small (the names and actions the program itself uses, and those read back from its
// own store), so the process keeps every text it met. Equal texts are the same pointer.
class InternedText {
 public:
  InternedText();  // the empty text
  InternedText(std::string_view text);  // NOLINT(google-explicit-constructor): it is text
  InternedText(const char* text) : InternedText(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)
  InternedText(const std::string& text) : InternedText(std::string_view(text)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const { return *text_; }
  operator const std::string&() const { return *text_; }  // NOLINT(google-explicit-constructor)

  bool operator==(const InternedText& other) const { return text_ == other.text_; }
  friend bool operator==(const InternedText& a, std::string_view b) { return *a.text_ == b; }
  friend bool operator==(const InternedText& a, const char* b) { return *a.text_ == b; }
  friend bool operator==(const InternedText& a, const std::string& b) { return *a.text_ == b; }
  friend std::ostream& operator<<(std::ostream& out, const InternedText& t) { return out << *t.text_; }

 private:
  const std::string* text_;
};

// The name of a record member.
using MemberName = InternedText;

}  // namespace mra::common

template <>
struct fmt::formatter<mra::common::InternedText> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const mra::common::InternedText& t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.str(), ctx);
  }
};
