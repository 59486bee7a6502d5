#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mra::common {

// JSON values keep their members in insertion order: bodies list members in a fixed order.
using Json = nlohmann::ordered_json;

// A value that JSON cannot carry: NaN, an infinity, text that is not valid UTF-8.
class JsonWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The shortest text that reads back as the same double; whole values keep ".0", and the
// exponent form is used below 1e-4 and from 1e16 on ("1e-05", "1e+16").
std::string real_text(double v);

// One-line JSON: ", " and ": " separators, members in order, pure ASCII (\u escapes in
// lower-case hex, surrogate pairs above U+FFFF). Throws JsonWriteError and returns nothing
// partial when a value cannot be written.
std::string json_text(const Json& value);

// Appends `text` as a JSON string literal; false when it is not valid UTF-8.
bool append_json_string(std::string_view text, std::string& out);

}  // namespace mra::common
