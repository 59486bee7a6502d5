/*
 * Pins the exact text that real_text and json_text produce, since a reader may compare or store it
 * byte for byte. The tests cover number notation, separators and member order, ASCII escaping, and
 * the values that must raise JsonWriteError.
 */
#include "common/json_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace mra::common {
namespace {

TEST(RealText, ShortestRoundTripWithPointAndExponentRules) {
  // Notation changes at both ends: 0.0001 is written plainly but 1e-05 with an exponent, and 1e15
  // plainly but 1e16 with one. A whole number keeps ".0", so it reads back as a real.
  const std::pair<double, const char*> cases[] = {
      {15.0, "15.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {9.999e-05, "9.999e-05"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456.789, "123456.789"},
      {9999999999999998.0, "9999999999999998.0"},
      {-42.178763, "-42.178763"},
      {1733423571.37579, "1733423571.37579"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(real_text(value), text);
}

TEST(JsonText, OneLineWithSpacedSeparatorsInMemberOrder) {
  // "b" stands before "a" to show that members keep their input order and are not sorted.
  const Json j = Json::parse(R"({"b":1,"a":[1,2.0,1e-05,null,true,false],"c":{"z":"x","y":-3}})");
  EXPECT_EQ(json_text(j), R"({"b": 1, "a": [1, 2.0, 1e-05, null, true, false], "c": {"z": "x", "y": -3}})");
}

TEST(JsonText, EscapesToPureAscii) {
  // A character above U+FFFF becomes a surrogate pair, as with d83d and de00. DEL is escaped too,
  // but the slash is not.
  const std::pair<std::string, std::string> cases[] = {
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
      {"\xe2\x82\xac", R"("\u20ac")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(json_text(Json(in)), out);
}

TEST(JsonText, RefusesWhatJsonCannotCarry) {
  const Json cases[] = {
      Json::object({{"a", std::nan("")}}),
      Json::array({1, std::numeric_limits<double>::infinity()}),
      Json::object({{"name", "bad \xc3"}}),
      Json::object({{"name", "\xed\xa0\x80"}}),  // a lone surrogate encoded in UTF-8
      Json::object({{"name", "\xc0\xaf"}}),      // overlong
  };
  for (const auto& j : cases) EXPECT_THROW(json_text(j), JsonWriteError);
}

}  // namespace
}  // namespace mra::common
