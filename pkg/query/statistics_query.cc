#include "pkg/query/statistics_query.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/query/stat_columns.h"

namespace query {
namespace {

using statistics::Game;

// What a query's games are grouped by, by "groupBy". Only a roster has members to group by.
enum class Grouping { None, Mode, Character, Member };

std::optional<Grouping> GroupingOf(std::string_view groupBy) {
  if (groupBy.empty()) return Grouping::None;
  if (groupBy == "mode") return Grouping::Mode;
  if (groupBy == "character") return Grouping::Character;
  if (groupBy == "member") return Grouping::Member;
  return std::nullopt;
}

// Each character's label: its description, or its id where it has none; two characters of one
// description are told apart by their ids.
std::vector<std::string> CharacterLabels(const QueryModel& model, const GatheredActivities& gathered) {
  std::vector<std::string> labels(model.Characters.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::string& described = gathered.characters[i];
    const bool shared = std::ranges::count(gathered.characters, described) > 1;
    labels[i] = described.empty() ? model.Characters[i]
                : shared          ? described + " " + model.Characters[i]
                                  : described;
  }
  return labels;
}

// A profile is no roster: the editor refuses the grouping too, and a one-player "players" roster
// is the one-series answer with the player's name.
std::unexpected<backend::Error> MemberNeedsARoster() {
  return backend::Fail(R"("groupBy": "member" needs a "clan" or "players")", backend::Cause::Input);
}

// A held game as the statistics see it, but for its stats.
Game CountedGame(const HeldActivity& activity) {
  static const std::size_t kCompleted = StatIndexOf("completed");
  return {.start = activity.period.ToTime(),
          .durationSeconds = activity.DurationSeconds(),
          .completed = activity.Stat(kCompleted).value_or(0) == 1,
          .standing = activity.standing,
          .stat = {}};
}

// The values the aggregation reads of each game, taken from the held game as its Game is made
// and kept side by side in one array, NaN where the game has none: the aggregation then reads
// them from there rather than from every held game's own values once more.
class FlatGames {
 public:
  FlatGames(const StatReadIndices& indices, std::size_t games) : indices_(indices) {
    values_.reserve(games * indices.size());
  }

  Game Of(const HeldActivity& activity) {
    // Never past the reservation, so that the games' values stay where they are.
    if (values_.size() + indices_.size() > values_.capacity()) return StatisticsGame(activity, indices_);
    const double* values = values_.data() + values_.size();
    const std::span<const double> held = activity.statValues;
    for (const auto& index : indices_) {
      values_.push_back(index && *index < held.size() ? held[*index]
                                                      : std::numeric_limits<double>::quiet_NaN());
    }
    Game game = CountedGame(activity);
    game.stat = [values](std::size_t read) -> std::optional<double> {
      if (std::isnan(values[read])) return std::nullopt;
      return values[read];
    };
    return game;
  }

 private:
  const StatReadIndices& indices_;
  std::vector<double> values_;
};

}  // namespace

StatReadIndices StatReadIndicesOf(std::span<const statistics::StatColumn> stats) {
  StatReadIndices indices;
  for (const std::string_view id : statistics::StatsRead(stats)) indices.push_back(FindStatIndex(id));
  return indices;
}

Game StatisticsGame(const HeldActivity& activity, const StatReadIndices& indices) {
  Game game = CountedGame(activity);
  game.stat = [&activity, &indices](std::size_t read) {
    const auto index = indices[read];
    return index ? activity.Stat(*index) : std::nullopt;
  };
  return game;
}

backend::Result<void> CheckStatisticsGroupBy(std::string_view groupBy) {
  if (GroupingOf(groupBy)) return {};
  return backend::Fail("\"groupBy\": \"" + std::string(groupBy) +
                           "\" is not one of \"\", \"mode\", \"character\" and \"member\"",
                       backend::Cause::Input);
}

backend::Result<QueryModel> DecodeStatisticsQuery(std::string_view json) {
  auto model = DecodeActivitiesQuery(json);
  if (!model) return model;
  if (auto checked = CheckStatisticsGroupBy(model->GroupBy); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (GroupingOf(model->GroupBy) == Grouping::Member) return MemberNeedsARoster();
  return model;
}

backend::Result<backend::Frame> QueryStatistics(const bungieApi::BungieAPI& client, const QueryModel& model,
                                                const backend::DataQuery& query,
                                                const QueryOptions& options) {
  auto stats = StatColumnsOf(model.Stats);
  if (!stats) return std::unexpected(std::move(stats.error()));
  const auto grouping = GroupingOf(model.GroupBy);
  if (!grouping) return backend::Fail("\"groupBy\" is not known", backend::Cause::Input);
  if (*grouping == Grouping::Member) return MemberNeedsARoster();
  auto buckets = statistics::ChooseBuckets(query.timeRange, query.interval, query.maxDataPoints);
  if (!buckets) return backend::Fail(buckets.error().message, backend::Cause::Input);

  auto gathered = GatherActivities(client, model, query, options, *grouping == Grouping::Character);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  const StatReadIndices indices = StatReadIndicesOf(*stats);
  std::size_t games = gathered->rows.size();
  if (*grouping == Grouping::Character) {
    games = 0;
    for (const HeldSlice& run : gathered->runs) games += run.size();
  }
  FlatGames flat(indices, games);

  // The games of each group, by its label; the one series of no grouping has none.
  std::map<std::string, std::vector<Game>> groups;
  std::vector<std::string> order;  // the groups' labels in the frame's order
  const auto add = [&](const std::string& label, const HeldActivity& activity) {
    auto [group, added] = groups.try_emplace(label);
    if (added && *grouping != Grouping::Mode) order.push_back(label);
    group->second.push_back(flat.Of(activity));
  };
  switch (*grouping) {
    case Grouping::None: {
      std::vector<Game>& all = groups[""];
      order.emplace_back();
      all.reserve(gathered->rows.size());
      for (const ActivityRow& row : gathered->rows) all.push_back(flat.Of(*row.activity));
      break;
    }
    case Grouping::Mode: {
      // Each mode's group found by its name once: the map's nodes stay where they are.
      std::map<std::int64_t, std::vector<Game>*> modes;
      for (const ActivityRow& row : gathered->rows) {
        const HeldActivity& activity = *row.activity;
        auto [known, added] = modes.try_emplace(activity.mode, nullptr);
        if (added) {
          known->second =
              &groups[gathered->names->ModeName(activity.mode).value_or(std::to_string(activity.mode))];
        }
        known->second->push_back(flat.Of(activity));
      }
      for (const auto& [label, games] : groups) order.push_back(label);  // by name
      break;
    }
    case Grouping::Character: {
      const auto labels = CharacterLabels(model, *gathered);
      for (std::size_t i = 0; i < labels.size(); ++i) {
        groups.try_emplace(labels[i]);
        if (std::ranges::find(order, labels[i]) == order.end()) order.push_back(labels[i]);
        for (const HeldActivity& activity : gathered->runs[i]) add(labels[i], activity);
      }
      break;
    }
  }

  std::vector<statistics::Series> series;
  series.reserve(order.size());
  for (const std::string& label : order) {
    statistics::Series one{.labels = {},
                           .figures = statistics::Aggregate(groups.at(label), *buckets, *stats)};
    if (*grouping != Grouping::None) one.labels[std::string(model.GroupBy)] = label;
    series.push_back(std::move(one));
  }
  backend::Frame frame = statistics::BuildStatisticsFrame(*buckets, series, *stats);
  frame.meta.stats = std::move(gathered->stats);
  return frame;
}

}  // namespace query
