// The statistics' buckets and figures over random held activities, for any time range, interval
// and maxDataPoints. Properties: an empty or reversed range alone fails (its ends held within
// 4e12 ms of the epoch); otherwise every bucket
// of the range is present, one width apart from a start that is a UTC multiple of the width
// (weeks from a Monday), the width the smallest allowed one that is at least the interval and
// keeps within maxDataPoints and kMostBuckets (the widest when none does); each game counts once, in the
// bucket of its start, so that Games, Time played, Completions and Victories sum to those of the games in
// range; a sum is the sum of the bucket's values, a mean or ratio is null exactly when no game
// of the bucket has what it needs; and the frame has a value of every field in every bucket.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "models/stat_ids.h"
#include "pkg/query/history.h"
#include "pkg/query/stat_columns.h"
#include "pkg/query/statistics.h"
#include "pkg/query/statistics_query.h"

namespace {

namespace stats = query::statistics;
using Int = __int128;  // the oracle's arithmetic, wide enough for any instant and width

constexpr std::size_t kMostCheckedBuckets = 64;

// Stats the games may hold and a query may ask for: sums, means and the ratios.
constexpr std::string_view kStatIds[] = {"kills",
                                         "deaths",
                                         "assists",
                                         "score",
                                         "averageScorePerKill",
                                         "killsDeathsRatio",
                                         "efficiency",
                                         "killsDeathsAssists",
                                         "precisionKills"};

// A range the host may send: any milliseconds, or ones near today over a span of milliseconds to
// a century, as dashboards ask.
backend::TimeRange RangeFrom(FuzzedDataProvider& input) {
  using std::chrono::milliseconds;
  if (input.ConsumeBool()) {
    return {.from = backend::Milliseconds(milliseconds(input.ConsumeIntegral<std::int64_t>())),
            .to = backend::Milliseconds(milliseconds(input.ConsumeIntegral<std::int64_t>()))};
  }
  const std::int64_t to =
      1'700'000'000'000 + input.ConsumeIntegralInRange<std::int64_t>(-1'000'000'000, 1'000'000'000);
  constexpr std::int64_t kScales[] = {1, 1000, 60'000, 3'600'000, 86'400'000, 604'800'000, 31'536'000'000};
  const std::int64_t span = input.ConsumeIntegralInRange<std::int64_t>(-2, 100) *
                            kScales[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kScales) - 1)];
  return {.from = backend::Milliseconds(milliseconds(to - span)),
          .to = backend::Milliseconds(milliseconds(to))};
}

double ValueFrom(FuzzedDataProvider& input) {
  if (input.ConsumeBool())
    return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());  // any, NaN too
  return input.ConsumeIntegralInRange<int>(-5, 60);
}

// A game starting somewhere about the range, of any duration, with some of the stats.
query::HeldActivity ActivityFrom(FuzzedDataProvider& input, const backend::TimeRange& range) {
  query::HeldActivity activity;
  const std::int64_t fromSeconds = range.from.time_since_epoch().count() / 1000;
  const std::int64_t toSeconds = range.to.time_since_epoch().count() / 1000;
  const std::int64_t low = std::min(fromSeconds, toSeconds);
  const std::int64_t high = std::max(fromSeconds, toSeconds);
  // Instants a held page can give: years 0 to 9999.
  constexpr std::int64_t kFirst = -62'135'596'800;
  constexpr std::int64_t kLast = 253'402'300'799;
  const std::int64_t near = input.ConsumeIntegralInRange<std::int64_t>(
      std::clamp(low, kFirst, kLast) - 3600, std::clamp(high, kFirst, kLast) + 3600);
  activity.period = {.seconds = near, .nanos = input.ConsumeIntegralInRange<std::int32_t>(0, 999'999'999)};
  activity.standing = input.ConsumeBool() ? "Victory" : input.ConsumeRandomLengthString(8);
  if (input.ConsumeBool()) activity.SetStat("completed", input.ConsumeBool() ? 1 : 0);
  if (input.ConsumeBool()) {
    activity.SetStat("activityDurationSeconds",
                     input.ConsumeBool() ? ValueFrom(input) : input.ConsumeIntegralInRange<int>(0, 7200));
  }
  for (const auto id : kStatIds) {
    if (input.ConsumeBool()) activity.SetStat(id, ValueFrom(input));
  }
  return activity;
}

// The oracle's bucket count of a width over the range: from the aligned start of the range's
// first instant to that of its last.
Int AlignedStart(Int instant, Int width, Int origin) {
  Int since = instant - origin;
  Int whole = since / width;
  if (since % width < 0) --whole;
  return origin + (whole * width);
}

constexpr Int kNanos = 1'000'000'000;
constexpr Int kMondayOrigin = Int{4} * 86'400 * kNanos;

Int OriginOf(Int width) { return width == Int{7} * 86'400 * kNanos ? kMondayOrigin : 0; }

Int CountOf(Int from, Int last, Int width) {
  return ((AlignedStart(last, width, OriginOf(width)) - AlignedStart(from, width, OriginOf(width))) / width) +
         1;
}

bool SameNumber(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return (std::isnan(*a) && std::isnan(*b)) || *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const backend::TimeRange range = RangeFrom(input);
  const std::chrono::milliseconds interval(input.ConsumeBool()
                                               ? input.ConsumeIntegral<std::int64_t>()
                                               : input.ConsumeIntegralInRange<std::int64_t>(0, 604'800'000));
  const std::int64_t maxDataPoints = input.ConsumeBool()
                                         ? input.ConsumeIntegral<std::int64_t>()
                                         : input.ConsumeIntegralInRange<std::int64_t>(-1, 2000);
  std::vector<std::string> asked;
  for (const auto id : kStatIds) {
    if (input.ConsumeBool()) asked.emplace_back(id);
  }
  const auto columns = query::StatColumnsOf(asked);
  fuzz::Require(columns.has_value(), "known stats are allowed");

  // The range's ends, held within 4e12 ms of the epoch.
  const auto held = [](backend::Milliseconds at) {
    constexpr Int kFarthest = 4'000'000'000'000;
    return std::clamp<Int>(at.time_since_epoch().count(), -kFarthest, kFarthest) * 1'000'000;
  };
  const Int from = held(range.from);
  const Int last = held(range.to) - 1;
  const auto buckets = stats::ChooseBuckets(range, interval, maxDataPoints);
  fuzz::Require(buckets.has_value() == (from <= last), "only an empty or reversed range fails");
  if (!buckets) return 0;

  // Every bucket of the range, one width apart from an aligned start.
  const Int width = Int{buckets->width.count()} * kNanos;
  const Int first = buckets->first.time_since_epoch().count();
  bool allowed = false;
  for (const auto w : stats::kBucketWidths) allowed = allowed || w == buckets->width;
  fuzz::Require(allowed, "an allowed width");
  fuzz::Require(first == AlignedStart(from, width, OriginOf(width)),
                "the first bucket holds the range's start");
  fuzz::Require(Int(buckets->count) == CountOf(from, last, width), "every bucket of the range is present");
  const Int most = maxDataPoints <= 0 ? stats::kMostBuckets : std::min(maxDataPoints, stats::kMostBuckets);
  const auto fits = [&](Int w) {
    return Int{interval.count()} * 1'000'000 <= w && CountOf(from, last, w) <= most;
  };
  const bool widest = buckets->width == std::end(stats::kBucketWidths)[-1];
  fuzz::Require(fits(width) || widest, "a width that fits, or the widest");
  for (const auto w : stats::kBucketWidths) {
    if (w >= buckets->width) break;
    fuzz::Require(!fits(Int{w.count()} * kNanos), "the smallest width that fits");
  }

  // The figures are checked over ranges of a few dozen buckets: more only repeat the same
  // work per bucket, at a pace that would starve the search.
  if (buckets->count > kMostCheckedBuckets) return 0;
  std::vector<query::HeldActivity> activities;
  const std::size_t games = input.ConsumeIntegralInRange<std::size_t>(0, 24);
  for (std::size_t i = 0; i < games && input.remaining_bytes() > 0; ++i)
    activities.push_back(ActivityFrom(input, range));
  // The games as the query makes them; the oracle below reads the values by id, each id's index
  // looked up once.
  const query::StatReadIndices reads = query::StatReadIndicesOf(*columns);
  std::vector<stats::Game> played;
  for (const auto& activity : activities) played.push_back(query::StatisticsGame(activity, reads));
  auto figures = stats::Aggregate(played, *buckets, *columns);
  std::vector<std::optional<std::size_t>> askedIndices;
  for (const auto& id : asked) askedIndices.push_back(models::FindStatIndex(id));
  const auto value = [](const query::HeldActivity& activity, std::optional<std::size_t> at) {
    return at ? activity.Stat(*at) : std::nullopt;
  };
  static const auto kKills = models::FindStatIndex("kills");
  static const auto kDeaths = models::FindStatIndex("deaths");
  static const auto kAssists = models::FindStatIndex("assists");
  fuzz::Require(figures.size() == buckets->count, "figures for every bucket");

  // What the oracle expects of each bucket, gathered game by game in the games' order.
  struct Expected {
    std::int64_t games = 0;
    std::uint64_t timePlayed = 0;  // wraps as the figures' sum may
    std::int64_t completions = 0;
    std::int64_t victories = 0;
    std::vector<std::optional<double>> sums;  // of each asked stat's values present
    std::vector<int> present;
    bool combat = false;  // kills, deaths or assists present
  };
  std::vector<Expected> expected(figures.size(),
                                 Expected{.sums = std::vector<std::optional<double>>(asked.size()),
                                          .present = std::vector<int>(asked.size())});
  for (std::size_t g = 0; g < played.size(); ++g) {
    const stats::Game& game = played[g];
    const query::HeldActivity& activity = activities[g];
    const Int start = game.start.time_since_epoch().count();
    if (start < first || start >= first + (Int(buckets->count) * width)) continue;
    Expected& bucket = expected[static_cast<std::size_t>((start - first) / width)];
    ++bucket.games;
    bucket.timePlayed += static_cast<std::uint64_t>(game.durationSeconds);
    bucket.completions += game.completed ? 1 : 0;
    bucket.victories += game.standing == "Victory" ? 1 : 0;
    bucket.combat =
        bucket.combat || value(activity, kKills) || value(activity, kDeaths) || value(activity, kAssists);
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (const auto held = value(activity, askedIndices[i])) {
        bucket.sums[i] = bucket.sums[i].value_or(0) + *held;
        ++bucket.present[i];
      }
    }
  }
  for (std::size_t b = 0; b < figures.size(); ++b) {
    const auto& figure = figures[b];
    const auto& want = expected[b];
    fuzz::Require(Int{figure.start.time_since_epoch().count()} == first + (Int(b) * width),
                  "buckets a width apart");
    fuzz::Require(figure.games == want.games, "each game in range counts once, in its bucket");
    fuzz::Require(static_cast<std::uint64_t>(figure.timePlayedSeconds) == want.timePlayed,
                  "time played sums");
    fuzz::Require(figure.completions == want.completions && figure.victories == want.victories,
                  "completions and victories sum");
    fuzz::Require(figure.stats.size() == asked.size(), "a figure per asked stat");
    for (std::size_t i = 0; i < asked.size(); ++i) {
      switch (stats::AggregationOf(asked[i])) {
        case stats::Aggregation::Sum:
          fuzz::Require(SameNumber(figure.stats[i], want.sums[i].value_or(0)), "a sum is the values' sum");
          break;
        case stats::Aggregation::Mean:
          fuzz::Require(figure.stats[i].has_value() == (want.present[i] > 0),
                        "a mean is null without values");
          if (want.present[i] > 0)
            fuzz::Require(SameNumber(figure.stats[i], *want.sums[i] / want.present[i]),
                          "a mean is the values' mean");
          break;
        default:
          fuzz::Require(figure.stats[i].has_value() == want.combat,
                        "a ratio is null without kills, deaths or assists");
      }
    }
  }

  // One series or two: every field has a value in every bucket.
  std::vector<stats::Series> series;
  if (input.ConsumeBool()) series.push_back({.labels = {{"mode", "Strikes"}}, .figures = figures});
  series.push_back({.labels = {}, .figures = std::move(figures)});
  const auto frame = stats::BuildStatisticsFrame(*buckets, series, *columns);
  fuzz::Require(frame.fields.size() == 1 + (series.size() * (4 + asked.size())), "the frame's fields");
  for (const auto& field : frame.fields)
    fuzz::Require(field.Length() == buckets->count, "a value per bucket");
  return 0;
}
