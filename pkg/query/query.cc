#include "pkg/query/query.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "models/json.h"

namespace query {
namespace {

using models::DestinyHistoricalStatsPeriodGroup;
using models::DestinyHistoricalStatsValue;

// Stat ids read for each row, made once rather than per lookup.
const std::string kDurationStat = "activityDurationSeconds";
const std::string kTimePlayedStat = "timePlayedSeconds";
const std::string kCompletedStat = "completed";
const std::string kStandingStat = "standing";
const std::string kCharacterStat(kCharacterMark);

const DestinyHistoricalStatsValue& Stat(const DestinyHistoricalStatsPeriodGroup& activity,
                                        const std::string& key) {
  static const DestinyHistoricalStatsValue kAbsent{};
  const auto found = activity.Values.find(key);
  return found == activity.Values.end() ? kAbsent : found->second;
}

// Whole seconds toward zero. A value beyond the integer range (or NaN) becomes the lowest
// integer, as the processor's own conversion answers, rather than undefined behaviour.
std::int64_t WholeSeconds(double seconds) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(seconds > -kLimit && seconds < kLimit)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(seconds));
}

// Adds whole seconds to an instant in nanoseconds, wrapping like two's complement.
backend::Time AddSeconds(backend::Time time, std::int64_t seconds) {
  const auto nanos = static_cast<std::uint64_t>(time.time_since_epoch().count()) +
                     static_cast<std::uint64_t>(seconds) * 1'000'000'000ULL;
  return backend::Time(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

// Definition names from the tables as a query found them once its fills were done.
class CachedDefinitionNames final : public DefinitionNames {
 public:
  explicit CachedDefinitionNames(bungieApi::DefinitionTables tables) : tables_(std::move(tables)) {}

  std::optional<std::string> ModeName(std::int64_t modeType) override {
    const auto* definition = tables_.ModeDefinition(modeType);
    if (definition == nullptr) return std::nullopt;
    return definition->DisplayProperties.Name;
  }

  std::optional<std::string> ActivityName(std::int64_t hash) override {
    const auto name = tables_.ActivityName(hash);
    if (!name) return std::nullopt;
    return std::string(*name);
  }

 private:
  bungieApi::DefinitionTables tables_;
};

std::string NameOr(std::optional<std::string> name, std::int64_t lookedUp) {
  return name ? std::move(*name) : std::to_string(lookedUp);
}

std::string DescriptionOf(const std::vector<bungieApi::ListCharactersResourceResponseItem>& descriptions,
                          const std::string& characterId) {
  const auto found = std::ranges::find(descriptions, characterId,
                                       &bungieApi::ListCharactersResourceResponseItem::CharacterId);
  return found == descriptions.end() ? std::string() : found->Description;
}

// What a row's cells are read from.
struct Row {
  const DestinyHistoricalStatsPeriodGroup& activity;
  backend::Time start;
  std::int64_t duration;  // whole seconds
  DefinitionNames& names;

  const std::string& Text(const std::string& stat) const { return Stat(activity, stat).Basic.DisplayValue; }
};

// When a column joins the frame.
enum class Shown {
  Always,
  WhenSomeCellIsNonEmpty,  // some cell differs from its type's empty value
  WithCharacterColumn,     // only when the caller asks for the character column
};

// One column of the "response" frame: its name, its value type and how each row fills it.
template <backend::FieldValue T>
struct ResponseColumn {
  using Value = T;
  std::string_view name;
  T (*cell)(const Row&);
  Shown shown = Shown::Always;
};

// The columns in frame order. Cells are filled in this order too, which makes the definition
// lookups run mode, activity, director activity for each row.
constexpr std::tuple kResponseColumns{
    ResponseColumn<backend::Time>{"Time", [](const Row& row) { return row.start; }},
    ResponseColumn<backend::Time>{"End time",
                                  [](const Row& row) { return AddSeconds(row.start, row.duration); }},
    ResponseColumn<std::int64_t>{"Activity duration", [](const Row& row) { return row.duration; }},
    ResponseColumn<std::string>{"Time played",
                                [](const Row& row) { return std::string(row.Text(kTimePlayedStat)); }},
    ResponseColumn<std::int64_t>{"PGCR ID",
                                 [](const Row& row) { return row.activity.ActivityDetails.InstanceId; }},
    ResponseColumn<std::string>{"Activity mode",
                                [](const Row& row) {
                                  const std::int64_t mode = row.activity.ActivityDetails.Mode;
                                  return NameOr(row.names.ModeName(mode), mode);
                                }},
    ResponseColumn<std::string>{"Activity",
                                [](const Row& row) {
                                  const std::int64_t hash = row.activity.ActivityDetails.ReferenceId;
                                  return NameOr(row.names.ActivityName(hash), hash);
                                }},
    ResponseColumn<std::string>{"Director activity",
                                [](const Row& row) {
                                  const std::int64_t hash = row.activity.ActivityDetails.DirectorActivityHash;
                                  return NameOr(row.names.ActivityName(hash), hash);
                                }},
    ResponseColumn<std::string>{"Completed",
                                [](const Row& row) { return std::string(row.Text(kCompletedStat)); }},
    ResponseColumn<std::string>{"Standing",
                                [](const Row& row) { return std::string(row.Text(kStandingStat)); },
                                Shown::WhenSomeCellIsNonEmpty},
    ResponseColumn<std::string>{"Character",
                                [](const Row& row) { return std::string(row.Text(kCharacterStat)); },
                                Shown::WithCharacterColumn},
};

// A declared column and the typed field it fills.
template <class Declared>
struct Filling {
  Filling(const Declared& declared, bool characterColumn)
      : declared(declared),
        column(std::string(declared.name)),
        filled(declared.shown != Shown::WithCharacterColumn || characterColumn) {}

  const Declared& declared;
  backend::Column<typename Declared::Value> column;
  bool filled;  // false for a column that cannot be shown, so its cells are never read

  bool IsShown() const {
    using Value = typename Declared::Value;
    switch (declared.shown) {
      case Shown::Always:
        return true;
      case Shown::WhenSomeCellIsNonEmpty:
        return std::ranges::any_of(column.Values(), [](const Value& cell) { return cell != Value{}; });
      case Shown::WithCharacterColumn:
        return filled;
    }
    return false;
  }
};

template <class... Declared>
std::tuple<Filling<Declared>...> Fillings(const std::tuple<Declared...>& columns, bool characterColumn) {
  return std::apply(
      [&](const Declared&... declared) {
        return std::tuple{Filling<Declared>(declared, characterColumn)...};
      },
      columns);
}

// Runs `each` on every element of a tuple, in order.
template <class Tuple, class Each>
void ForEach(Tuple& tuple, const Each& each) {
  std::apply([&](auto&... element) { (each(element), ...); }, tuple);
}

}  // namespace

backend::Result<QueryModel> DecodeQueryModel(std::string_view json) {
  return models::Decode<QueryModel>(json);
}

backend::Frame BuildResponseFrame(std::span<const DestinyHistoricalStatsPeriodGroup> activities,
                                  bool characterColumn, DefinitionNames& names) {
  auto fillings = Fillings(kResponseColumns, characterColumn);
  ForEach(fillings, [&](auto& filling) { filling.column.Values().reserve(activities.size()); });
  for (const auto& activity : activities) {
    const Row row{.activity = activity,
                  .start = activity.Period.ToTime(),
                  .duration = WholeSeconds(Stat(activity, kDurationStat).Basic.Value),
                  .names = names};
    ForEach(fillings, [&](auto& filling) {
      if (filling.filled) filling.column.Append(filling.declared.cell(row));
    });
  }

  backend::Frame frame{.name = "response", .refId = {}, .fields = {}};
  ForEach(fillings, [&](auto& filling) {
    if (filling.IsShown()) frame.fields.push_back(std::move(filling.column).Take());
  });
  return frame;
}

backend::Result<backend::Frame> QueryActivityHistory(const bungieApi::BungieAPI& client,
                                                     const QueryModel& model, const backend::DataQuery& query,
                                                     const backend::Context& context) {
  // The names' fills go first, so that on a worker of their own they overlap the walk. A query of
  // no character has no row to name and makes no request.
  if (!model.Characters.empty()) client.PrefetchDefinitions(context);

  std::vector<bungieApi::ListCharactersResourceResponseItem> descriptions;
  if (model.Characters.size() > 1) {
    auto described = client.CharacterDescriptionsFor(model.Profile.MembershipType, model.Profile.MembershipId,
                                                     model.Characters);
    if (!described) return backend::Wrap("unable to get characters", described.error());
    descriptions = std::move(*described);
  }
  const bool characterColumn = model.Characters.size() > 1 && descriptions.size() > 1;

  std::vector<DestinyHistoricalStatsPeriodGroup> activities;
  for (const auto& characterId : model.Characters) {
    auto fetched = client.RequestCharacterActivityHistoryForRange(model.Profile.MembershipType,
                                                                  model.Profile.MembershipId, characterId,
                                                                  model.ActivityMode, query.timeRange);
    if (!fetched) return backend::Wrap("unable to get activity history", fetched.error());
    if (characterColumn) {
      DestinyHistoricalStatsValue mark{};
      mark.Basic.DisplayValue = DescriptionOf(descriptions, characterId);
      for (auto& activity : *fetched) activity.Values.insert_or_assign(kCharacterStat, mark);
    }
    activities.insert(activities.end(), std::make_move_iterator(fetched->begin()),
                      std::make_move_iterator(fetched->end()));
  }

  std::ranges::sort(activities, std::ranges::greater{}, &DestinyHistoricalStatsPeriodGroup::Period);

  if (activities.empty()) {
    CachedDefinitionNames none({});
    return BuildResponseFrame(activities, characterColumn, none);
  }
  CachedDefinitionNames names(client.AwaitDefinitions(context));
  if (auto live = context.Err(); !live) return std::unexpected(live.error());
  return BuildResponseFrame(activities, characterColumn, names);
}

}  // namespace query
