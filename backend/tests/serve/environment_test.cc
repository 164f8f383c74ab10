// The one reader of positive sizes, counts and rates from the environment.
#include "backend/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace backend::environment {
namespace {

using ::testing::HasSubstr;

// Stands in for the process environment: one name gives the value and any other reads as unset, so
// the tests need not change real variables.
Reader Holding(std::string value) {
  return [value = std::move(value)](const std::string& name) -> std::optional<std::string> {
    if (name == "GF_PLUGIN_ROW_LIMIT") return value;
    return std::nullopt;
  };
}

TEST(PositiveCount, TakesOnlyAPositiveWholeNumberInRange) {
  EXPECT_EQ(PositiveCount(Holding("1"), "GF_PLUGIN_ROW_LIMIT").value(), 1U);
  EXPECT_EQ(PositiveCount(Holding("18446744073709551615"), "GF_PLUGIN_ROW_LIMIT").value(),
            18446744073709551615ULL);
  // Unset is a success that holds no value, which a caller can tell apart from a refused value.
  EXPECT_EQ(PositiveCount(Holding("1"), "GF_PLUGIN_OTHER").value(), std::nullopt);  // unset
  // 18446744073709551616 is one above the largest unsigned 64-bit value, accepted above. The whole
  // text has to be a number, so "12abc" is refused and not read as 12.
  for (const char* refused :
       {"0", "-1", "+1", "18446744073709551616", "12abc", " 5", "5 ", "1.5", "1e3", "0x10", "abc"}) {
    SCOPED_TRACE(refused);
    const auto read = PositiveCount(Holding(refused), "GF_PLUGIN_ROW_LIMIT");
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message, HasSubstr("GF_PLUGIN_ROW_LIMIT"));
    EXPECT_THAT(read.error().message, HasSubstr(refused));
  }
}

}  // namespace
}  // namespace backend::environment
