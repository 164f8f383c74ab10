#pragma once

// Statistics over time: the games of a range counted and summed in buckets of one width, and
// the "statistics" wide frame of them. Pure computation over a minimal view of a game.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/frame.h"
#include "backend/result.h"
#include "backend/types.h"

namespace query::statistics {

// One game as the statistics see it.
struct Game {
  backend::Time start;
  std::int64_t durationSeconds = 0;
  bool completed = false;
  std::string_view standing;  // "Victory" counts as a victory
  // A stat's value in this game by the place of its id in StatsRead; none when the game's page
  // had none. Ids are resolved once per query, not once per game.
  std::function<std::optional<double>(std::size_t read)> stat;
};

// The bucket widths, smallest first.
inline constexpr std::chrono::seconds kBucketWidths[] = {
    std::chrono::minutes(1), std::chrono::minutes(5), std::chrono::minutes(15), std::chrono::minutes(30),
    std::chrono::hours(1),   std::chrono::hours(3),   std::chrono::hours(6),    std::chrono::hours(12),
    std::chrono::days(1),    std::chrono::weeks(1)};

// The buckets of a range: `count` buckets of `width`, the first starting at `first`.
struct Buckets {
  backend::Time first;
  std::chrono::seconds width{};
  std::size_t count = 0;

  // The bucket an instant falls in; none before the first or after the last.
  std::optional<std::size_t> Of(backend::Time instant) const;
  backend::Time Start(std::size_t bucket) const {
    return first + (width * static_cast<std::int64_t>(bucket));
  }
};

// The start of the bucket of `width` that holds `instant`: a UTC multiple of the width, so days
// start at 00:00 UTC; weeks start on Monday 00:00 UTC.
backend::Time AlignDown(backend::Time instant, std::chrono::seconds width);

// The most buckets a range is cut into, whatever maxDataPoints asks: over 30 days of minutes.
inline constexpr std::int64_t kMostBuckets = 50'000;

// The buckets over [range.from, range.to): of the smallest width that is at least `interval`
// and gives at most `maxDataPoints` buckets (kMostBuckets when 0 or less, or more), every bucket present. A
// range too long for the widest width takes the widest anyway. Ends beyond about 127 years of
// the epoch (4e12 ms) are held there. An empty or reversed range fails.
backend::Result<Buckets> ChooseBuckets(const backend::TimeRange& range, std::chrono::milliseconds interval,
                                       std::int64_t maxDataPoints);

// How a stat's values of one bucket become its figure.
enum class Aggregation {
  Sum,                 // Σ values; an empty bucket 0
  Mean,                // the mean over the bucket's games that have the value; null without any
  KillsDeathsRatio,    // Σkills ÷ Σdeaths
  Efficiency,          // (Σkills + Σassists) ÷ Σdeaths
  KillsDeathsAssists,  // (Σkills + Σassists ÷ 2) ÷ Σdeaths
};
// The ratios divide by 1 where Σdeaths is 0, and are null for a bucket where no game has any of
// kills, deaths and assists. The means are Bungie's averages: every id beginning "average".
Aggregation AggregationOf(std::string_view statId);

// A stat asked for: its Bungie id, and its field's name and config.
struct StatColumn {
  std::string id;
  std::string name;
  backend::FieldConfig config;
};

// The stat ids Aggregate reads of each game (Game::stat), each once: the asked stats' ids in
// their order, then those of "kills", "deaths" and "assists" not among them when a ratio is asked.
std::vector<std::string_view> StatsRead(std::span<const StatColumn> stats);

// The figures of one bucket.
struct BucketFigures {
  backend::Time start;
  std::int64_t games = 0;
  std::int64_t timePlayedSeconds = 0;  // the sum of activity durations
  std::int64_t completions = 0;
  std::int64_t victories = 0;
  std::vector<std::optional<double>> stats;  // one per asked stat; null only for ratios and means
};

// Every bucket's figures, in time order; a game counts in the bucket of its start, and games
// outside the buckets not at all.
std::vector<BucketFigures> Aggregate(std::span<const Game> games, const Buckets& buckets,
                                     std::span<const StatColumn> stats);

// The figures of one group of games, such as one mode's or one character's, over the buckets.
struct Series {
  backend::Labels labels;              // none for the one series of an ungrouped query
  std::vector<BucketFigures> figures;  // one per bucket
};

// The "statistics" frame of meta type "timeseries-wide": "Time" (the bucket start), then for
// each series "Games", "Time played" (unit s), "Completions", "Victories" and each asked stat by
// its name, every one of these fields with the series' labels. A sum is a float64 field, a
// ratio or mean a nullable one. Every series has the buckets' figures.
backend::Frame BuildStatisticsFrame(const Buckets& buckets, std::span<const Series> series,
                                    std::span<const StatColumn> stats);

}  // namespace query::statistics
