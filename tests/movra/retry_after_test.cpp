#include "movra/retry_after.h"

#include <gtest/gtest.h>

namespace mra::movra {
namespace {

using std::chrono::seconds;

struct RetryAfterCase {
  const char* value;
  std::optional<seconds> wait;
};

// Read at 2024-03-05 07:08:09 UTC.
TEST(RetryAfterTest, ReadsSecondsAndHttpDatesWithinTheCap) {
  const common::UtcTime now = common::make_utc(2024, 3, 5, 7, 8, 9);
  const RetryAfterCase cases[] = {
      {"0", seconds(0)},
      {"30", seconds(30)},
      {" 45\t", seconds(45)},
      {"300", seconds(300)},
      {"301", seconds(300)},
      {"99999999999999999999999999", seconds(300)},
      // The three date forms HTTP allows.
      {"Tue, 05 Mar 2024 07:09:09 GMT", seconds(60)},
      {"Tuesday, 05-Mar-24 07:10:09 GMT", seconds(120)},
      {"Tue Mar  5 07:08:39 2024", seconds(30)},
      // A date in the past, or far ahead.
      {"Tue, 05 Mar 2024 07:00:00 GMT", seconds(0)},
      {"Wed, 06 Mar 2024 07:08:09 GMT", seconds(300)},
      // Dates further than a microsecond clock reaches, both ways.
      {"Wed, 06 Mar 1777778 07:08:09 GMT", seconds(300)},
      {"Wed, 06 Mar 1583 07:08:09 GMT", seconds(0)},
      // Neither form.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_delay(c.value, now), c.wait) << "'" << c.value << "'";
  }
}

// A date names a whole second; read between seconds, the wait is rounded up, so that the retry
// never comes before the moment the service named.
TEST(RetryAfterTest, AWaitUntilADateReadBetweenSecondsIsRoundedUp) {
  using std::chrono::milliseconds;
  const common::UtcTime second = common::make_utc(2024, 3, 5, 7, 8, 9);
  const struct {
    milliseconds into_second;
    const char* value;
    seconds wait;
  } cases[] = {
      {milliseconds(250), "Tue, 05 Mar 2024 07:09:09 GMT", seconds(60)},
      {milliseconds(999), "Tue, 05 Mar 2024 07:08:10 GMT", seconds(1)},
      {milliseconds(1), "Tue, 05 Mar 2024 07:08:09 GMT", seconds(0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_delay(c.value, second + c.into_second), c.wait)
        << "'" << c.value << "' read " << c.into_second.count() << " ms into 07:08:09";
  }
}

}  // namespace
}  // namespace mra::movra
