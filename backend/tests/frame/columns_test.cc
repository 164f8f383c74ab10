/*
 * Checks a table of column declarations that turns rows of a struct into a frame, where each
 * column's rule decides whether it shows. Start opens a fill, Append takes one row through the
 * cell functions, and Finish, called on the moved fill, yields the frame with the columns whose
 * rule was met. The tests look at the names that come out, the values and config they carry, and
 * how often the asked-for cell was read.
 */
#include "backend/columns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace backend {
namespace {

using ::testing::ElementsAre;

struct Game {
  std::int64_t kills;
  std::optional<double> ratio;
  std::string note;
  int* asked = nullptr;  // counts the reads of the asked-for column
};

template <FieldValue T>
using GameColumn = ColumnOf<Game, T>;

// Fields come out in this order. The first column names no rule and shows even in a fill without
// rows, so that is the default.
constexpr FrameColumns kGames{
    "games",
    GameColumn<std::int64_t>{.name = "Kills", .cell = [](const Game& g) { return g.kills; }},
    GameColumn<std::optional<double>>{.name = "K/D",
                                      .cell = [](const Game& g) { return g.ratio; },
                                      .shown = Shown::WhenSomeCellIsSet,
                                      .config = {.unit = "", .decimals = 2}},
    GameColumn<std::string>{.name = "Note",
                            .cell = [](const Game& g) { return g.note; },
                            .shown = Shown::WhenSomeCellIsSet,
                            .config = {.unit = "s"}},
    GameColumn<std::string>{.name = "Asked",
                            .cell =
                                [](const Game& g) {
                                  // The row is const, but the int behind its pointer is not, so a
                                  // cell function can still count its calls.
                                  ++*g.asked;
                                  return std::string("yes");
                                },
                            .shown = Shown::WhenAsked},
};

Frame Fill(const std::vector<Game>& games, bool ask) {
  // With ask false the predicate refuses each name; with it true only "Asked" passes, and the
  // other columns keep following their own rules.
  auto fill = kGames.Start([ask](std::string_view name) { return ask && name == "Asked"; });
  fill.Reserve(games.size());
  for (const Game& game : games) fill.Append(game);
  return std::move(fill).Finish();
}

std::vector<std::string> Names(const Frame& frame) {
  std::vector<std::string> names;
  for (const Field& field : frame.fields) names.push_back(field.name);
  return names;
}

TEST(FrameColumnsTest, ShowsEachColumnWhenItsRuleSays) {
  int reads = 0;
  // No ratio and no note: neither is shown; the asked-for column is not read unless asked.
  const std::vector<Game> plain = {{.kills = 3, .ratio = std::nullopt, .note = "", .asked = &reads},
                                   {.kills = 5, .ratio = std::nullopt, .note = "", .asked = &reads}};
  const Frame without = Fill(plain, false);
  EXPECT_EQ(without.name, "games");
  EXPECT_THAT(Names(without), ElementsAre("Kills"));
  EXPECT_EQ(reads, 0);
  EXPECT_THAT(Names(Fill(plain, true)), ElementsAre("Kills", "Asked"));
  EXPECT_EQ(reads, 2);

  // A ratio of 0 is a value, so the column shows, nulls and all, with its config.
  const Frame with = Fill({{.kills = 1, .ratio = std::nullopt, .note = "", .asked = &reads},
                           {.kills = 2, .ratio = 0.0, .note = "x", .asked = &reads}},
                          false);
  // Stops the test if a column did not show, since the checks below index fields 1 and 2.
  ASSERT_THAT(Names(with), ElementsAre("Kills", "K/D", "Note"));
  EXPECT_THAT(std::get<std::vector<std::int64_t>>(with.fields[0].values), ElementsAre(1, 2));
  EXPECT_THAT(std::get<std::vector<std::optional<double>>>(with.fields[1].values),
              ElementsAre(std::nullopt, 0.0));
  EXPECT_EQ(with.fields[1].config, (FieldConfig{.unit = "", .decimals = 2}));
  EXPECT_EQ(with.fields[2].config, (FieldConfig{.unit = "s", .decimals = std::nullopt}));
  EXPECT_TRUE(with.fields[0].config.Empty());
}

TEST(FrameColumnsTest, AnEmptyFillHasTheAlwaysShownColumnsWithoutRows) {
  // Without a predicate the asked-for column stays out, and without rows no cell can be set, which
  // leaves the default rule alone.
  const Frame frame = std::move(kGames.Start()).Finish();
  EXPECT_THAT(Names(frame), ElementsAre("Kills"));
  EXPECT_EQ(*frame.Rows(), 0U);
}

}  // namespace
}  // namespace backend
