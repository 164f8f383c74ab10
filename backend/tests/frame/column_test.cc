/*
 * Pins down, partly at compile time and partly in two running tests, how a typed column is filled
 * and turned into a frame field. The static_asserts probe which argument types Append accepts, so
 * a loosened overload stops the build instead of failing a test. The tests append values, call
 * Take on the moved column, and check the resulting field's name, vector type and config JSON.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/frame.h"

namespace backend {
namespace {

using ::testing::ElementsAre;

// Satisfied when the call compiles; nothing inside the requires expression runs. Implicit
// conversions count unless Column rules them out: a string column takes const char*, while a
// double column refuses int.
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
// Numbers keep their kind: a count is not a measure, nor a flag a number.
static_assert(Appendable<std::int64_t, int> && Appendable<double, double> && Appendable<double, float>);
static_assert(!Appendable<double, std::int64_t> && !Appendable<double, int> &&
              !Appendable<std::int64_t, double>);
static_assert(Appendable<bool, bool> && !Appendable<bool, int> && !Appendable<std::int64_t, bool>);
static_assert(!Appendable<double, bool> && !Appendable<bool, double>);
// A nullable column takes its type's values and nulls, and nothing else.
using Nullable = std::optional<double>;
static_assert(Appendable<Nullable, double> && Appendable<Nullable, std::nullopt_t> &&
              Appendable<Nullable, Nullable>);
static_assert(!Appendable<Nullable, std::int64_t> && !Appendable<Nullable, std::optional<std::int64_t>>);
static_assert(!Appendable<std::optional<std::string>, std::int64_t>);
static_assert(!Appendable<double, std::nullopt_t> && !Appendable<double, Nullable>);
// Only the frame's value types, nullable or not, make columns.
static_assert(FieldValue<std::optional<Time>> && FieldValue<std::optional<bool>>);
static_assert(!FieldValue<int> && !FieldValue<float> && !FieldValue<std::optional<std::optional<double>>>);

TEST(ColumnTest, BecomesAFieldOfItsTypeWithItsNameAndValues) {
  Column<std::int64_t> numbers("PGCR ID");
  numbers.Append(7);
  // Values hands out the column's own vector, so a direct push_back lands after the appended 7 and
  // both come out of Take.
  numbers.Values().push_back(-1);
  EXPECT_EQ(numbers.Name(), "PGCR ID");

  const Field field = std::move(numbers).Take();
  EXPECT_EQ(field.name, "PGCR ID");
  ASSERT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(field.values));
  EXPECT_THAT(std::get<std::vector<std::int64_t>>(field.values), ElementsAre(7, -1));

  Column<Time> times("Time");
  // With nothing appended the field still holds a vector of Time, so an empty column keeps its
  // type.
  const Field empty = std::move(times).Take();
  EXPECT_TRUE(std::holds_alternative<std::vector<Time>>(empty.values));
  EXPECT_EQ(empty.Length(), 0U);
}

TEST(ColumnTest, NullableColumnIsANullableField) {
  Column<std::optional<double>> ratio("K/D");
  ratio.Append(36.75);
  ratio.Append(std::nullopt);
  ratio.Config().decimals = 2;
  const Field field = std::move(ratio).Take();
  EXPECT_TRUE(field.Nullable());
  EXPECT_THAT(std::get<std::vector<std::optional<double>>>(field.values), ElementsAre(36.75, std::nullopt));
  // Only decimals was set, so the unit gets no key at all.
  EXPECT_EQ(field.config.Json(), R"({"decimals":2})");
  EXPECT_FALSE(Field::Float64s("x").Nullable());
  // Decimals is optional, so a set 0 is written and not taken for unset.
  EXPECT_EQ((FieldConfig{.unit = "s", .decimals = 0}).Json(), R"({"unit":"s","decimals":0})");
}

}  // namespace
}  // namespace backend
