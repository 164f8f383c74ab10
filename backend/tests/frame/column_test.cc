#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/frame.h"

namespace backend {
namespace {

using ::testing::ElementsAre;

template <class T, class V>
concept Appendable = requires(Column<T> column, V value) {
  column.Append(value);
};

// A column takes only values of its own type: anything else does not compile.
static_assert(Appendable<std::string, std::string> && Appendable<std::string, const char*>);
static_assert(!Appendable<std::string, std::int64_t> && !Appendable<std::string, Time>);
static_assert(Appendable<std::int64_t, std::int64_t>);
static_assert(!Appendable<std::int64_t, Time> && !Appendable<std::int64_t, std::string>);
static_assert(Appendable<Time, Time>);
static_assert(!Appendable<Time, std::int64_t> && !Appendable<Time, std::string>);

TEST(ColumnTest, BecomesAFieldOfItsTypeWithItsNameAndValues) {
  Column<std::int64_t> numbers("PGCR ID");
  numbers.Append(7);
  numbers.Values().push_back(-1);
  EXPECT_EQ(numbers.Name(), "PGCR ID");

  const Field field = std::move(numbers).Take();
  EXPECT_EQ(field.name, "PGCR ID");
  ASSERT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(field.values));
  EXPECT_THAT(std::get<std::vector<std::int64_t>>(field.values), ElementsAre(7, -1));

  Column<Time> times("Time");
  const Field empty = std::move(times).Take();
  EXPECT_TRUE(std::holds_alternative<std::vector<Time>>(empty.values));
  EXPECT_EQ(empty.Length(), 0U);
}

}  // namespace
}  // namespace backend
