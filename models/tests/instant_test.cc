/*
 * Checks how RFC 3339 text becomes an Instant and back, how instants compare, and how they convert
 * to a nanosecond count. An Instant is seconds from the 1970 epoch plus nanoseconds that count
 * forward even before it, so {-1, 999000000} is one millisecond before the epoch. Offsets are
 * folded into the seconds while parsing, which lets equal moments compare equal.
 */
#include "models/instant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace models {
namespace {

TEST(ParseRfc3339, AcceptsZuluOffsetsAndFractions) {
  struct Case {
    std::string_view text;
    Instant expected;
  };
  // An offset is subtracted to reach UTC: 23:07:47-04:00 is 03:07:47 on the next day, and
  // 05:37:47.5+02:30 is 03:07:47.5.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"2020-06-28T03:07:47Z", {1593313667, 0}},
      {"2020-06-27T23:07:47-04:00", {1593313667, 0}},
      {"2020-06-28T05:37:47.5+02:30", {1593313667, 500000000}},
      {"2020-06-28T03:07:47.000000001Z", {1593313667, 1}},
      {"2020-02-29T00:00:00Z", {1582934400, 0}},  // leap year
      {"1969-12-31T23:59:59.999Z", {-1, 999000000}},
      {"0000-01-01T00:00:00Z", {-62167219200, 0}},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Each text is a near miss: 2021 has no 29 February, second 60 is refused, and a fraction may have
// nine digits but not ten.
TEST(ParseRfc3339, RejectsMalformedAndOutOfRangeFields) {
  for (std::string_view text :
       {"", "2020-06-28", "2020-06-28T03:07:47", "2020-06-28 03:07:47Z", "2020-6-28T03:07:47Z",
        "2020-13-01T00:00:00Z", "2020-00-01T00:00:00Z", "2021-02-29T00:00:00Z", "2020-04-31T00:00:00Z",
        "2020-06-28T24:00:00Z", "2020-06-28T23:60:00Z", "2020-06-28T23:59:60Z", "2020-06-28T03:07:47.Z",
        "2020-06-28T03:07:47.1234567891Z", "2020-06-28T03:07:47+24:00", "2020-06-28T03:07:47+01:60",
        "2020-06-28T03:07:47+0100", "2020-06-28T03:07:47Zjunk", "1593313667"}) {
    EXPECT_FALSE(ParseRfc3339(text)) << text;
  }
}

TEST(Instant, ComparesAsMomentsWhateverTheOffset) {
  auto zulu = *ParseRfc3339("2020-06-28T03:07:47Z");
  auto laterWithOffset = *ParseRfc3339("2020-06-27T23:07:47.25-04:00");
  // In UTC this is 03:07:46.999999999, one nanosecond before zulu.
  auto earlierWithOffset = *ParseRfc3339("2020-06-28T05:07:46.999999999+02:00");
  EXPECT_LT(zulu, laterWithOffset);
  EXPECT_GT(zulu, earlierWithOffset);
  EXPECT_EQ(zulu, *ParseRfc3339("2020-06-28T04:07:47+01:00"));
}

TEST(Instant, ConvertsToAndFromNanoseconds) {
  Instant instant{-2, 250000000};  // 1.75 s before the epoch
  EXPECT_EQ(instant.ToTime().time_since_epoch().count(), -1750000000);
  EXPECT_EQ(Instant::FromTime(instant.ToTime()), instant);
  // Beyond the range of 64-bit nanoseconds the count wraps like two's complement.
  Instant far{9223372037, 0};
  // 9223372037000000000 exceeds the largest int64, 9223372036854775807, so the signed count is
  // negative. The cast compares it modulo 2^64.
  EXPECT_EQ(static_cast<std::uint64_t>(far.ToTime().time_since_epoch().count()), 9223372037000000000ULL);
}

TEST(FormatRfc3339, WritesUtcWithShortestFraction) {
  EXPECT_EQ(FormatRfc3339({1593313667, 0}), "2020-06-28T03:07:47Z");
  EXPECT_EQ(FormatRfc3339({1593313667, 500000000}), "2020-06-28T03:07:47.5Z");
  EXPECT_EQ(FormatRfc3339({-1, 1}), "1969-12-31T23:59:59.000000001Z");
  EXPECT_EQ(FormatRfc3339({253402300799, 0}), "9999-12-31T23:59:59Z");
  // One second past the year 9999, which four digits cannot write. The next line does the same
  // just before the year 0000.
  EXPECT_EQ(FormatRfc3339({253402300800, 0}), std::nullopt);
  EXPECT_EQ(FormatRfc3339({-62167219201, 0}), std::nullopt);
}

}  // namespace
}  // namespace models
