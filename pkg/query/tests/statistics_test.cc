/*
 * Checks the arithmetic of statistics without any network: how instants are aligned to buckets,
 * how a bucket width is chosen, how games are added up, and how the result becomes a frame. The
 * tests follow the data's path. ChooseBuckets turns a time range into a first start, a width and a
 * count; Aggregate puts games into those buckets and works out the stats asked;
 * BuildStatisticsFrame lays the figures out as fields. StatsRead ties games to stats, since a game
 * looks up a value by its place in that list and must be built with the same list Aggregate uses.
 */
#include "pkg/query/statistics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/arrow-reader/arrow_reader.h"

namespace query::statistics {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using ::testing::ElementsAre;
using ::testing::Optional;

using Stats = std::map<std::string, double, std::less<>>;

backend::Time At(sys_days day, std::chrono::nanoseconds inDay = 0ns) { return backend::Time(day) + inDay; }

backend::TimeRange Range(backend::Time from, backend::Time to) {
  using std::chrono::milliseconds;
  // The cast drops anything finer than a millisecond; the ranges used here are whole milliseconds,
  // so they pass unchanged.
  return {.from = std::chrono::time_point_cast<milliseconds>(from),
          .to = std::chrono::time_point_cast<milliseconds>(to)};
}

// A game whose stat values are those of `stats`, read by their places in `read` (StatsRead);
// both must outlive the game.
Game GameAt(backend::Time start, const Stats& stats, const std::vector<std::string_view>& read,
            std::int64_t duration = 600, bool completed = true, std::string_view standing = "") {
  return {.start = start,
          .durationSeconds = duration,
          .completed = completed,
          .standing = standing,
          .stat = [&stats, &read](std::size_t place) -> std::optional<double> {
            // at() throws for a place beyond the list, so an aggregate that asks for a stat
            // StatsRead did not announce fails the test. The transparent std::less<> of Stats lets
            // the lookup take a string_view directly.
            const auto found = stats.find(read.at(place));
            // A stat the game lacks is no value rather than 0, because means must leave such a
            // game out.
            if (found == stats.end()) return std::nullopt;
            return found->second;
          }};
}

// The Monday of this week is two days earlier, 6 May, which is where the weekly cases below start.
constexpr sys_days kWednesday = sys_days(std::chrono::May / 8 / 2024);

TEST(StatisticsBuckets, AlignToUtcMultiplesWithWeeksOnMonday) {
  struct Case {
    backend::Time instant;
    std::chrono::seconds width;
    backend::Time start;
  };
  // Each start is the last multiple of the width at or before the instant: 16:59 by 3 h gives
  // 15:00, and an instant already on a multiple stays. One nanosecond before Monday 6 May belongs
  // to the week of 29 April, nine days before the Wednesday. The last two cases need rounding down
  // rather than toward zero: -30 min by 1 h is -1 h, and the epoch's week starts three days before
  // it.
  const std::vector<Case> cases = {
      {At(kWednesday, 15h + 7min), 1min, At(kWednesday, 15h + 7min)},
      {At(kWednesday, 15h + 7min + 59s), 5min, At(kWednesday, 15h + 5min)},
      {At(kWednesday, 16h + 59min), 3h, At(kWednesday, 15h)},
      {At(kWednesday, 11h + 59min), 12h, At(kWednesday)},
      {At(kWednesday, 23h + 59min), 24h, At(kWednesday)},
      {At(kWednesday, 15h), std::chrono::weeks(1), At(kWednesday - std::chrono::days(2))},  // Monday
      {At(kWednesday - std::chrono::days(2)), std::chrono::weeks(1), At(kWednesday - std::chrono::days(2))},
      {At(kWednesday - std::chrono::days(2)) - 1ns, std::chrono::weeks(1),
       At(kWednesday - std::chrono::days(9))},
      // Before the epoch, which fell on a Thursday.
      {backend::Time(-30min), 1h, backend::Time(-1h)},
      {backend::Time(0ns), std::chrono::weeks(1), backend::Time(-std::chrono::days(3))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AlignDown(c.instant, c.width), c.start)
        << c.instant.time_since_epoch().count() << " by " << c.width.count() << " s";
  }
}

TEST(StatisticsBuckets, TakeTheSmallestWidthThatHonoursIntervalAndMaxDataPoints) {
  struct Case {
    std::string label;
    backend::TimeRange range;
    // For the interval and for maxDataPoints, 0 means no bound.
    std::chrono::milliseconds interval;
    std::int64_t maxDataPoints;
    std::chrono::seconds width;
    backend::Time first;
    std::size_t count;
  };
  // 1440 minutes long and starting at midnight, so at a width of one minute it fills exactly 1440
  // buckets.
  const auto day = Range(At(kWednesday), At(kWednesday + std::chrono::days(1)));
  // The width is the smallest that is no narrower than the interval and needs no more buckets than
  // allowed. At 1439 points, minutes no longer fit and 5 min gives 288. Buckets are counted after
  // aligning: seven days from noon touch eight calendar days, one too many for 7, so weeks are
  // used. The week is the widest there is, and is taken even when it breaks a bound: 365 days from
  // Wednesday are 367 from Monday, which makes 53 weeks against a limit of 10.
  const std::vector<Case> cases = {
      {"no bounds", day, 0ms, 0, 1min, At(kWednesday), 1440},
      {"1440 points fit exactly", day, 0ms, 1440, 1min, At(kWednesday), 1440},
      {"one point fewer", day, 0ms, 1439, 5min, At(kWednesday), 288},
      {"interval between widths", day, 20min, 0, 30min, At(kWednesday), 48},
      {"interval on a width", day, 1h, 0, 1h, At(kWednesday), 24},
      {"a day in one point", day, 0ms, 1, 24h, At(kWednesday), 1},
      {"an unaligned start adds a bucket",
       Range(At(kWednesday, 12h), At(kWednesday + std::chrono::days(7), 12h)), 0ms, 7, std::chrono::weeks(1),
       At(kWednesday - std::chrono::days(2)), 2},
      {"aligned days", Range(At(kWednesday), At(kWednesday + std::chrono::days(7))), 0ms, 7, 24h,
       At(kWednesday), 7},
      {"interval beyond the widest", day, std::chrono::days(30), 0, std::chrono::weeks(1),
       At(kWednesday - std::chrono::days(2)), 1},
      {"too long for the widest", Range(At(kWednesday), At(kWednesday + std::chrono::days(365))), 0ms, 10,
       std::chrono::weeks(1), At(kWednesday - std::chrono::days(2)), 53},
      {"an end on a boundary opens no bucket", Range(At(kWednesday, 10h), At(kWednesday, 12h)), 1h, 0, 1h,
       At(kWednesday, 10h), 2},
      {"a millisecond range", Range(At(kWednesday, 10h), At(kWednesday, 10h + 1ms)), 0ms, 0, 1min,
       At(kWednesday, 10h), 1},
  };
  for (const Case& c : cases) {
    const auto buckets = ChooseBuckets(c.range, c.interval, c.maxDataPoints);
    ASSERT_TRUE(buckets) << c.label << ": " << buckets.error().message;
    EXPECT_EQ(buckets->width, c.width) << c.label;
    EXPECT_EQ(buckets->first, c.first) << c.label;
    EXPECT_EQ(buckets->count, c.count) << c.label;
  }
  // A range of no length and one that ends before it starts are refused alike, so no caller gets
  // buckets for them.
  for (const auto& empty :
       {Range(At(kWednesday), At(kWednesday)), Range(At(kWednesday, 1h), At(kWednesday))}) {
    const auto buckets = ChooseBuckets(empty, 0ms, 0);
    ASSERT_FALSE(buckets);
    EXPECT_EQ(buckets.error().message, "the time range is empty");
  }
}

TEST(StatisticsAggregate, CountsSumsAndRatiosOfEachBucketWithEveryBucketPresent) {
  // Covers 00:00 up to but not including 04:00.
  const Buckets buckets{.first = At(kWednesday), .width = 1h, .count = 4};
  // Bungie's own figures: 294 kills, 8 deaths and 7 assists, over two games of the first hour.
  const Stats first{{"kills", 200}, {"deaths", 5}, {"assists", 3}, {"score", 10}, {"averageScorePerKill", 4}};
  const Stats second{{"kills", 94}, {"deaths", 3}, {"assists", 4}};  // no score values
  // No deaths: the ratios divide by 1.
  const Stats deathless{{"kills", 5}, {"assists", 2}, {"score", 2.5}, {"averageScorePerKill", 1.5}};
  // A game without stats still counts as a game, with its time and its completion.
  const Stats none;
  const std::vector<StatColumn> stats = {
      {.id = "killsDeathsRatio", .name = "K/D", .config = {}},
      {.id = "efficiency", .name = "Efficiency", .config = {}},
      {.id = "killsDeathsAssists", .name = "KDA", .config = {}},
      {.id = "score", .name = "Score", .config = {}},
      {.id = "averageScorePerKill", .name = "Score per kill", .config = {}}};
  // The ratios read kills, deaths and assists, though none of them is asked.
  const std::vector<std::string_view> read = StatsRead(stats);
  // The stats asked come first, in their order, then those the ratios need. A game's `stat` is
  // called with a place in this list, so the order matters to whoever builds games.
  EXPECT_THAT(read, ElementsAre("killsDeathsRatio", "efficiency", "killsDeathsAssists", "score",
                                "averageScorePerKill", "kills", "deaths", "assists"));
  // The game at 00:59 comes before the one at 00:00: games need not be sorted by start.
  const std::vector<Game> games = {
      GameAt(At(kWednesday, 59min), first, read, 1799, true, "Victory"),
      GameAt(At(kWednesday), second, read, 600, false, "Defeat"),
      // The third hour: none. The fourth: a game with no stats at all, one with no deaths.
      GameAt(At(kWednesday, 3h), none, read, 60, true, ""),
      GameAt(At(kWednesday, 3h + 30min), deathless, read, 30, true, "Victory"),
      // Outside the buckets: before, and at the end.
      GameAt(At(kWednesday) - 1ns, first, read),
      GameAt(At(kWednesday, 4h), first, read),
  };
  const auto figures = Aggregate(games, buckets, stats);
  ASSERT_EQ(figures.size(), 4U);
  const BucketFigures& one = figures[0];
  EXPECT_EQ(one.start, At(kWednesday));
  EXPECT_EQ(one.games, 2);
  // 1799 and 600 seconds; the game that was not completed adds its time too.
  EXPECT_EQ(one.timePlayedSeconds, 2399);
  EXPECT_EQ(one.completions, 1);
  EXPECT_EQ(one.victories, 1);
  // 294 / 8 = 36.75, (294 + 7) / 8 = 37.625, and with assists at half (294 + 3.5) / 8 = 37.1875.
  // The score and its mean come from the first game alone, as the second has neither. These values
  // are exact in binary, so they can be compared for equality.
  EXPECT_THAT(one.stats, ElementsAre(Optional(36.75), Optional(37.625), Optional(37.1875), Optional(10.0),
                                     Optional(4.0)));

  // Empty buckets: 0 for counts and sums, null for ratios and means.
  for (const std::size_t empty : {1U, 2U}) {
    const BucketFigures& figure = figures[empty];
    EXPECT_EQ(figure.start, At(kWednesday, std::chrono::hours(empty)));
    EXPECT_EQ(figure.games + figure.timePlayedSeconds + figure.completions + figure.victories, 0);
    EXPECT_THAT(figure.stats,
                ElementsAre(std::nullopt, std::nullopt, std::nullopt, Optional(0.0), std::nullopt));
  }

  // Both games of the fourth hour count, with 60 + 30 seconds, but the stats come from the
  // deathless one: 5 / 1, (5 + 2) / 1 and (5 + 1) / 1.
  const BucketFigures& last = figures[3];
  EXPECT_EQ(last.games, 2);
  EXPECT_EQ(last.timePlayedSeconds, 90);
  EXPECT_EQ(last.completions, 2);
  EXPECT_EQ(last.victories, 1);
  // The mean is over the one game that has the value, not both.
  EXPECT_THAT(last.stats,
              ElementsAre(Optional(5.0), Optional(7.0), Optional(6.0), Optional(2.5), Optional(1.5)));
}

TEST(StatisticsAggregate, EveryGameInRangeCountsOnceInTheBucketOfItsStart) {
  // The fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937_64 random(17);
  const Stats stats{{"kills", 1}};
  const std::vector<StatColumn> kills{{.id = "kills", .name = "Kills", .config = {}}};
  const std::vector<std::string_view> read = StatsRead(kills);
  for (int round = 0; round < 50; ++round) {
    const auto from = At(kWednesday, std::chrono::minutes(random() % 5000));
    // The 1 keeps the range at least a minute long. An empty range would be refused, and the
    // choice of buckets must succeed here.
    const auto to = from + std::chrono::minutes(1 + (random() % 40000));
    // Intervals of 0 to 299 minutes and limits of 0 to 499 points, so rounds with no bound and
    // rounds with a very tight limit can both occur.
    const auto buckets = ChooseBuckets(Range(from, to), std::chrono::minutes(random() % 300),
                                       static_cast<std::int64_t>(random() % 500));
    ASSERT_TRUE(buckets);
    std::vector<Game> games;
    std::vector<std::size_t> expected(buckets->count);
    for (int i = 0; i < 200; ++i) {
      // The offset stays below the length of the range, so each start lies at or after `from` and
      // before `to`, and no game may be dropped.
      const auto start = from + std::chrono::seconds(random() % static_cast<std::uint64_t>((to - from) / 1s));
      games.push_back(GameAt(start, stats, read, 1));
      // Plain division is enough to find the bucket: the first bucket starts at or before `from`,
      // so the difference is never negative and truncating equals rounding down.
      const auto bucket = static_cast<std::size_t>((start - buckets->first) / buckets->width);
      // Must come before the increment, which would otherwise write past the end of `expected`.
      ASSERT_LT(bucket, buckets->count);
      ++expected[bucket];
    }
    const auto figures = Aggregate(games, *buckets, kills);
    ASSERT_EQ(figures.size(), buckets->count);
    for (std::size_t bucket = 0; bucket < figures.size(); ++bucket) {
      // Buckets follow one another without gaps, including those with no games.
      EXPECT_EQ(figures[bucket].start, buckets->first + buckets->width * static_cast<std::int64_t>(bucket));
      EXPECT_EQ(figures[bucket].games, static_cast<std::int64_t>(expected[bucket]));
      // Each game has exactly one kill, so the sum must equal the number of games. A game counted
      // without its stats, or the reverse, would show here.
      EXPECT_THAT(figures[bucket].stats, ElementsAre(Optional(static_cast<double>(expected[bucket]))));
    }
  }
}

TEST(StatisticsFrame, IsAWideTimeSeriesOfTheCountsThenTheAskedStats) {
  const Buckets buckets{.first = At(kWednesday), .width = 1h, .count = 2};
  const std::vector<StatColumn> stats = {
      {.id = "kills", .name = "Kills", .config = {.unit = "", .decimals = 0}},
      {.id = "killsDeathsRatio", .name = "K/D", .config = {.unit = "", .decimals = 2}}};
  // One entry for each of the two buckets, and in each the stats in the order of `stats`: kills
  // first, then the ratio.
  const std::vector<Series> series = {{.labels = {},
                                       .figures = {{.start = At(kWednesday),
                                                    .games = 2,
                                                    .timePlayedSeconds = 1200,
                                                    .completions = 1,
                                                    .victories = 1,
                                                    .stats = {30.0, 2.5}},
                                                   {.start = At(kWednesday, 1h),
                                                    .games = 0,
                                                    .timePlayedSeconds = 0,
                                                    .completions = 0,
                                                    .victories = 0,
                                                    .stats = {0.0, std::nullopt}}}}};
  // The frame goes through an Arrow file and back, so the checks cover the metadata as a reader of
  // the file receives it, not only the frame in memory.
  const auto file = backend::EncodeArrow(BuildStatisticsFrame(buckets, series, stats));
  ASSERT_TRUE(file) << file.error().message;
  const auto decoded = arrow_reader::DecodeArrowFile(*file);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->frame.name, "statistics");
  EXPECT_EQ(decoded->schemaMetadata.back(),
            (std::pair<std::string, std::string>(
                "meta", R"({"type":"timeseries-wide","typeVersion":[0,0],"stats":[]})")));
  const auto& fields = decoded->frame.fields;
  // Time, four counts and two stats.
  ASSERT_EQ(fields.size(), 7U);
  EXPECT_EQ(fields[0].name, "Time");
  EXPECT_EQ(std::get<std::vector<backend::Time>>(fields[0].values),
            (std::vector<backend::Time>{At(kWednesday), At(kWednesday, 1h)}));
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> counts = {
      {"Games", {2, 0}}, {"Time played", {1200, 0}}, {"Completions", {1, 0}}, {"Victories", {1, 0}}};
  // Field 0 is the time, so the counts start at field 1.
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(fields[i + 1].name, counts[i].first);
    EXPECT_EQ(std::get<std::vector<std::int64_t>>(fields[i + 1].values), counts[i].second) << counts[i].first;
  }
  using Pair = std::pair<std::string, std::string>;
  // Field 2 is "Time played", the one count whose unit is checked here.
  EXPECT_EQ(decoded->fieldMetadata[2].back(), (Pair("config", R"({"unit":"s"})")));
  // A sum is a number in every bucket; a ratio is null where the bucket has none.
  EXPECT_EQ(fields[5].name, "Kills");
  // std::get throws on another type, so this also requires the sum to be stored as plain, not
  // nullable, doubles.
  EXPECT_EQ(std::get<std::vector<double>>(fields[5].values), (std::vector<double>{30.0, 0.0}));
  // Decimals of 0 are a setting and must be written, while the empty unit is left out of the
  // config.
  EXPECT_EQ(decoded->fieldMetadata[5].back(), (Pair("config", R"({"decimals":0})")));
  EXPECT_EQ(fields[6].name, "K/D");
  EXPECT_EQ(std::get<std::vector<std::optional<double>>>(fields[6].values),
            (std::vector<std::optional<double>>{2.5, std::nullopt}));
  EXPECT_EQ(decoded->fieldMetadata[6].back(), (Pair("config", R"({"decimals":2})")));
  // An ungrouped series has no labels.
  for (const auto& metadata : decoded->fieldMetadata) {
    // The key itself must be absent; an empty set of labels would not pass.
    EXPECT_TRUE(std::ranges::none_of(metadata, [](const Pair& pair) { return pair.first == "labels"; }));
  }
}

TEST(StatisticsFrame, EachGroupIsASeriesOfLabelledFields) {
  const Buckets buckets{.first = At(kWednesday), .width = 24h, .count = 1};
  const std::vector<StatColumn> stats = {{.id = "efficiency", .name = "Efficiency", .config = {}}};
  // One bucket of figures for the 24 h day below. The counts other than games are 0, as only the
  // placing of fields is at stake.
  const auto figures = [](std::int64_t games, std::optional<double> efficiency) {
    return std::vector<BucketFigures>{{.start = At(kWednesday),
                                       .games = games,
                                       .timePlayedSeconds = 0,
                                       .completions = 0,
                                       .victories = 0,
                                       .stats = {efficiency}}};
  };
  // Strikes is given before Crucible, against the alphabet, so the checks below would notice
  // series being sorted.
  const std::vector<Series> series = {
      {.labels = {{"mode", "Strikes"}}, .figures = figures(3, 1.25)},
      {.labels = {{"mode", "Crucible"}}, .figures = figures(0, std::nullopt)}};
  const backend::Frame frame = BuildStatisticsFrame(buckets, series, stats);
  // One time field shared by both series, then five fields for each: four counts and "Efficiency".
  ASSERT_EQ(frame.fields.size(), 11U);
  // The time belongs to no group and so has no labels.
  EXPECT_TRUE(frame.fields[0].labels.empty());
  for (std::size_t i = 1; i < frame.fields.size(); ++i) {
    // Fields 1 to 5 are the first series and 6 to 10 the second: a series is finished before the
    // next begins.
    const std::string mode = i <= 5 ? "Strikes" : "Crucible";
    EXPECT_EQ(frame.fields[i].labels, (backend::Labels{{"mode", mode}})) << frame.fields[i].name;
  }
  EXPECT_EQ(frame.fields[1].name, "Games");
  // The same name as field 1; only the labels tell the two apart.
  EXPECT_EQ(frame.fields[6].name, "Games");
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(frame.fields[6].values), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(std::get<std::vector<std::optional<double>>>(frame.fields[5].values),
            (std::vector<std::optional<double>>{1.25}));
  // Field 10 is the last of Crucible, whose missing ratio must stay null and not turn into 0.
  EXPECT_EQ(std::get<std::vector<std::optional<double>>>(frame.fields[10].values),
            (std::vector<std::optional<double>>{std::nullopt}));
  // No group at all: the buckets' times alone.
  const backend::Frame none = BuildStatisticsFrame(buckets, {}, stats);
  ASSERT_EQ(none.fields.size(), 1U);
  // The time field still has one row for the one bucket, so the frame has a length even without
  // series.
  EXPECT_EQ(*none.Rows(), 1U);
}

}  // namespace
}  // namespace query::statistics
