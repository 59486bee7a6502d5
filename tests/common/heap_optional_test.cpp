#include "common/heap_optional.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "common/time_text.h"

namespace mra::common {
namespace {

// An optional date that holds "no date" is present: it must not read as absent, and copies
// must not share what they hold.
TEST(HeapOptional, KeepsAPresentEmptyValueApartFromAbsenceAndCopiesDeeply) {
  HeapOptional<DateValue> absent;
  HeapOptional<DateValue> no_date = DateValue{};
  HeapOptional<DateValue> dated = make_utc(2024, 3, 5);
  EXPECT_FALSE(absent);
  EXPECT_EQ(absent, std::nullopt);
  ASSERT_TRUE(no_date);
  EXPECT_FALSE(no_date->has_value());
  EXPECT_NE(absent, no_date);
  EXPECT_EQ(no_date, std::optional<DateValue>(DateValue{}));
  EXPECT_EQ(dated, std::optional<DateValue>(make_utc(2024, 3, 5)));

  HeapOptional<DateValue> copy = dated;
  *copy = make_utc(2025, 1, 1);
  EXPECT_EQ(**dated, make_utc(2024, 3, 5));
  copy = std::nullopt;
  EXPECT_FALSE(copy);
  EXPECT_EQ(dated.value_or(DateValue{}), DateValue(make_utc(2024, 3, 5)));
  EXPECT_EQ(absent.value_or(DateValue{}), DateValue{});
  HeapOptional<DateValue> moved = std::move(dated);
  EXPECT_EQ(moved, std::optional<DateValue>(make_utc(2024, 3, 5)));
}

}  // namespace
}  // namespace mra::common
