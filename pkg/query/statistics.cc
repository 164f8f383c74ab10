/*
 * Cuts a time range into equal buckets and turns games into one row of figures for each.
 * ChooseBuckets picks the width and the aligned first start; Aggregate adds each game to its
 * bucket's totals and derives means and ratios at the end; BuildStatisticsFrame lays the figures
 * of the series beside a shared time field. Position links these steps: StatsRead fixes the places
 * by which a game's values are read, and aggregation and frame building need the same `buckets`
 * and `stats` for rows and columns to line up.
 */
#include "pkg/query/statistics.h"

#include <algorithm>
#include <array>
#include <utility>

#include "backend/columns.h"

namespace query::statistics {
namespace {

using std::chrono::nanoseconds;

// The Unix epoch fell on a Thursday: the first Monday 00:00 UTC after it is 4 days later.
constexpr std::chrono::seconds kFirstMonday = std::chrono::days(4);
constexpr std::chrono::seconds kWeek = std::chrono::weeks(1);

// A range's ends as instants, held within 4e12 ms (about 127 years) of the epoch: a range may
// reach further ("now-1000y"), where no game is, and its nanoseconds, or the span between its
// ends' buckets, would not fit.
constexpr std::int64_t kFarthestMs = 4'000'000'000'000;

// Clamps while still in milliseconds, because the step to nanoseconds multiplies by a million. The
// limit becomes 4e18 ns and the widest span 8e18, both below the signed 64-bit maximum of about
// 9.2e18.
backend::Time HeldWithin(backend::Milliseconds at) {
  return backend::Time(std::chrono::milliseconds(
      std::clamp<std::int64_t>(at.time_since_epoch().count(), -kFarthestMs, kFarthestMs)));
}

// Both instants are bucket starts, so the division leaves nothing over, and the 1 adds the last
// bucket: 10:00 and 10:10 at 5 minutes give 2 + 1 = 3.
std::size_t BucketCount(backend::Time first, backend::Time last, std::chrono::seconds width) {
  return static_cast<std::size_t>((last - first) / width) + 1;
}

// The stats every ratio is made of.
constexpr std::array<std::string_view, 3> kCombatIds{"kills", "deaths", "assists"};

bool IsRatio(Aggregation aggregation) {
  return aggregation != Aggregation::Sum && aggregation != Aggregation::Mean;
}

// Sums of one bucket for one stat: of the values present, and how many games had one.
struct Tally {
  double sum = 0;
  std::size_t count = 0;

  void Add(std::optional<double> value) {
    // A game without the value leaves both fields alone, so 10, none and 20 average to 30 / 2 =
    // 15.
    if (!value) return;
    sum += *value;
    ++count;
  }
};

// The kills, deaths and assists of one bucket, for its ratios.
struct Combat {
  Tally kills;
  Tally deaths;
  Tally assists;

  // Counts rather than sums, so a game with 0 kills still yields a ratio of 0, not null.
  bool Any() const { return kills.count + deaths.count + assists.count > 0; }
};

// Ratios read only `combat`, sums and means only `tally`. 10 kills, 4 deaths and 6 assists give a
// K/D of 2.5, an efficiency of 16 / 4 = 4 and a KDA of 13 / 4 = 3.25.
std::optional<double> Figure(Aggregation aggregation, const Tally& tally, const Combat& combat) {
  const double deaths = combat.deaths.sum == 0 ? 1 : combat.deaths.sum;
  switch (aggregation) {
    case Aggregation::Sum:
      return tally.sum;
    case Aggregation::Mean:
      if (tally.count == 0) return std::nullopt;
      return tally.sum / static_cast<double>(tally.count);
    case Aggregation::KillsDeathsRatio:
      if (!combat.Any()) return std::nullopt;
      return combat.kills.sum / deaths;
    case Aggregation::Efficiency:
      if (!combat.Any()) return std::nullopt;
      return (combat.kills.sum + combat.assists.sum) / deaths;
    case Aggregation::KillsDeathsAssists:
      if (!combat.Any()) return std::nullopt;
      return (combat.kills.sum + (combat.assists.sum / 2)) / deaths;
  }
  return std::nullopt;
}

template <backend::FieldValue T>
using StatisticsColumn = backend::ColumnOf<BucketFigures, T>;

// The fields every series has, before the asked stats.
constexpr backend::FrameColumns kSeriesColumns{
    "statistics",
    StatisticsColumn<std::int64_t>{"Games", [](const BucketFigures& bucket) { return bucket.games; }},
    StatisticsColumn<std::int64_t>{
        .name = "Time played",
        .cell = [](const BucketFigures& bucket) { return bucket.timePlayedSeconds; },
        .config = {.unit = "s"}},
    StatisticsColumn<std::int64_t>{"Completions",
                                   [](const BucketFigures& bucket) { return bucket.completions; }},
    StatisticsColumn<std::int64_t>{"Victories", [](const BucketFigures& bucket) { return bucket.victories; }},
};

// The asked stats of one series, known only at run time: a sum always has a figure, a ratio or
// mean may not.
template <class T>
backend::Field StatField(std::span<const BucketFigures> figures, const StatColumn& stat, std::size_t index) {
  backend::Column<T> column(stat.name);
  column.Config() = stat.config;
  column.Values().reserve(figures.size());
  for (const BucketFigures& bucket : figures) {
    if constexpr (backend::kNullable<T>) {
      column.Append(bucket.stats[index]);
    } else {
      column.Append(bucket.stats[index].value_or(0));
    }
  }
  return std::move(column).Take();
}

}  // namespace

std::optional<std::size_t> Buckets::Of(backend::Time instant) const {
  // A default Buckets has zero width as well as zero count, so this return also keeps the division
  // below from a zero divisor.
  if (instant < first || count == 0) return std::nullopt;
  // Unsigned: a game far after the range is further from its start than a signed count holds.
  const auto since = static_cast<std::uint64_t>(instant.time_since_epoch().count()) -
                     static_cast<std::uint64_t>(first.time_since_epoch().count());
  const auto bucket =
      static_cast<std::size_t>(since / static_cast<std::uint64_t>(nanoseconds(width).count()));
  if (bucket >= count) return std::nullopt;
  return bucket;
}

backend::Time AlignDown(backend::Time instant, std::chrono::seconds width) {
  // Counted from the epoch, weeks would start on Thursdays. The other widths of kBucketWidths
  // divide a day evenly, so the epoch itself serves them.
  const nanoseconds origin = width == kWeek ? nanoseconds(kFirstMonday) : nanoseconds(0);
  const nanoseconds since = instant.time_since_epoch() - origin;
  const nanoseconds step(width);
  // Floor division, so that instants before the origin align down as well.
  auto whole = since / step;
  // Integer division cuts toward zero: 30 seconds before the origin at a one-minute step gives 0
  // with a negative remainder, and must become -1. An instant right on a boundary has no remainder
  // and stays.
  if (since % step < nanoseconds(0)) --whole;
  return backend::Time(origin + (whole * step));
}

backend::Result<Buckets> ChooseBuckets(const backend::TimeRange& range, std::chrono::milliseconds interval,
                                       std::int64_t maxDataPoints) {
  const backend::Time from = HeldWithin(range.from);
  const backend::Time to = HeldWithin(range.to);
  if (to <= from) return backend::Fail("the time range is empty");
  // The range excludes its end: for a range up to 11:00 the last instant is a nanosecond earlier,
  // so no bucket starting at 11:00 is added.
  const backend::Time lastInstant = to - nanoseconds(1);
  const std::int64_t most = maxDataPoints <= 0 ? kMostBuckets : std::min(maxDataPoints, kMostBuckets);
  Buckets buckets;
  // Each pass overwrites `buckets`, which is why running out of widths leaves the widest. From
  // 10:00 to 16:00 with a one-minute interval and 100 points, minutes give 360 buckets and are
  // refused, 5 minutes give 72 and are taken.
  for (const std::chrono::seconds width : kBucketWidths) {
    buckets.width = width;
    buckets.first = AlignDown(from, width);
    buckets.count = BucketCount(buckets.first, AlignDown(lastInstant, width), width);
    const bool fits = buckets.count <= static_cast<std::uint64_t>(most);
    if (width >= interval && fits) break;
  }
  return buckets;
}

Aggregation AggregationOf(std::string_view statId) {
  if (statId == "killsDeathsRatio") return Aggregation::KillsDeathsRatio;
  if (statId == "efficiency") return Aggregation::Efficiency;
  if (statId == "killsDeathsAssists") return Aggregation::KillsDeathsAssists;
  if (statId.starts_with("average")) return Aggregation::Mean;
  return Aggregation::Sum;
}

// The views point into the ids of `stats`, which must outlive the result. Asking "score",
// "killsDeathsRatio" and "kills" gives those three, then "deaths" and "assists".
std::vector<std::string_view> StatsRead(std::span<const StatColumn> stats) {
  std::vector<std::string_view> read;
  read.reserve(stats.size() + kCombatIds.size());
  for (const StatColumn& stat : stats) {
    if (std::ranges::find(read, stat.id) == read.end()) read.emplace_back(stat.id);
  }
  if (std::ranges::any_of(stats, [](const StatColumn& stat) { return IsRatio(AggregationOf(stat.id)); })) {
    for (const std::string_view id : kCombatIds) {
      if (std::ranges::find(read, id) == read.end()) read.push_back(id);
    }
  }
  return read;
}

std::vector<BucketFigures> Aggregate(std::span<const Game> games, const Buckets& buckets,
                                     std::span<const StatColumn> stats) {
  const std::vector<std::string_view> read = StatsRead(stats);
  const auto placeOf = [&read](std::string_view id) {
    return static_cast<std::size_t>(std::ranges::find(read, id) - read.begin());
  };
  // Each asked stat that is summed or averaged, by its place among the stats and among those read.
  struct Tallied {
    std::size_t stat;
    std::size_t read;
  };
  std::vector<Aggregation> aggregations;
  std::vector<Tallied> tallied;
  aggregations.reserve(stats.size());
  for (std::size_t i = 0; i < stats.size(); ++i) {
    aggregations.push_back(AggregationOf(stats[i].id));
    // A ratio is made from the bucket's totals, not from per-game ratios: a game of 10 kills and 1
    // death and one of 0 kills and 9 deaths give 10 / 10 = 1, where averaging the two would give
    // 5.
    if (!IsRatio(aggregations[i])) tallied.push_back({.stat = i, .read = placeOf(stats[i].id)});
  }
  const bool ratios = std::ranges::any_of(aggregations, IsRatio);
  // Without a ratio an id may be absent from `read`, and its place is then one past the last;
  // `ratios` guards the reads below.
  const std::size_t kills = placeOf(kCombatIds[0]);
  const std::size_t deaths = placeOf(kCombatIds[1]);
  const std::size_t assists = placeOf(kCombatIds[2]);

  std::vector<BucketFigures> figures(buckets.count);
  std::vector<Tally> tallies(buckets.count * stats.size());  // by bucket, then stat
  std::vector<Combat> combat(buckets.count);
  for (std::size_t bucket = 0; bucket < buckets.count; ++bucket)
    figures[bucket].start = buckets.Start(bucket);

  for (const Game& game : games) {
    const auto bucket = buckets.Of(game.start);
    if (!bucket) continue;
    BucketFigures& figure = figures[*bucket];
    ++figure.games;
    // Wrapping, as Go's int64 sum does: a hostile page's durations must not overflow.
    figure.timePlayedSeconds =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(figure.timePlayedSeconds) +
                                  static_cast<std::uint64_t>(game.durationSeconds));
    figure.completions += game.completed ? 1 : 0;
    figure.victories += game.standing == "Victory" ? 1 : 0;
    Tally* bucketTallies = tallies.data() + (*bucket * stats.size());
    for (const Tallied& one : tallied) bucketTallies[one.stat].Add(game.stat(one.read));
    if (ratios) {
      combat[*bucket].kills.Add(game.stat(kills));
      combat[*bucket].deaths.Add(game.stat(deaths));
      combat[*bucket].assists.Add(game.stat(assists));
    }
  }

  // Runs once all games are in, since means and ratios need complete totals. Buckets without games
  // are filled as well, sums with 0 and the others with null.
  for (std::size_t bucket = 0; bucket < buckets.count; ++bucket) {
    auto& values = figures[bucket].stats;
    values.reserve(stats.size());
    for (std::size_t i = 0; i < stats.size(); ++i) {
      values.push_back(Figure(aggregations[i], tallies[(bucket * stats.size()) + i], combat[bucket]));
    }
  }
  return figures;
}

backend::Frame BuildStatisticsFrame(const Buckets& buckets, std::span<const Series> series,
                                    std::span<const StatColumn> stats) {
  backend::Column<backend::Time> time("Time");
  time.Values().reserve(buckets.count);
  for (std::size_t bucket = 0; bucket < buckets.count; ++bucket) time.Append(buckets.Start(bucket));
  backend::Frame frame{
      .name = std::string(kSeriesColumns.FrameName()), .refId = {}, .fields = {}, .meta = {}};
  frame.fields.reserve(1 + (series.size() * (kSeriesColumns.Count() + stats.size())));
  frame.fields.push_back(std::move(time).Take());

  // Rows meet the time field by position alone, as the figures' own start is not read here, so
  // each series needs one entry per bucket in the same order.
  for (const Series& one : series) {
    auto fill = kSeriesColumns.Start();
    fill.Reserve(one.figures.size());
    for (const BucketFigures& bucket : one.figures) fill.Append(bucket);
    std::vector<backend::Field> fields = std::move(fill).Finish().fields;
    fields.reserve(fields.size() + stats.size());
    for (std::size_t i = 0; i < stats.size(); ++i) {
      // Must agree with Figure: of the aggregations only Sum has a value in each bucket, so the
      // others need a nullable field.
      fields.push_back(AggregationOf(stats[i].id) == Aggregation::Sum
                           ? StatField<double>(one.figures, stats[i], i)
                           : StatField<std::optional<double>>(one.figures, stats[i], i));
    }
    for (backend::Field& field : fields) {
      field.labels = one.labels;
      frame.fields.push_back(std::move(field));
    }
  }
  frame.meta.type = "timeseries-wide";
  return frame;
}

}  // namespace query::statistics
