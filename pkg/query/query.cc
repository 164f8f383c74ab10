#include "pkg/query/query.h"

#include <algorithm>
#include <cmath>
#include <limits>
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

template <class T>
std::vector<T>& ValuesOf(backend::Field& field) {
  return std::get<std::vector<T>>(field.values);
}

// Definition names from the client's caches; a cache whose fill fails is tried once per query.
class CachedDefinitionNames final : public DefinitionNames {
 public:
  explicit CachedDefinitionNames(const bungieApi::BungieAPI& client) : client_(client) {}

  std::optional<std::string> ModeName(std::int64_t modeType) override {
    auto definition = client_.GetActivityModeDefinitionForModeType(modeType, &scope_);
    if (!definition) return std::nullopt;
    return std::move(definition->DisplayProperties.Name);
  }

  std::optional<std::string> ActivityName(std::int64_t hash) override {
    auto definition = client_.GetActivityDefinitionForHash(hash, &scope_);
    if (!definition) return std::nullopt;
    return std::move(definition->DisplayProperties.Name);
  }

 private:
  const bungieApi::BungieAPI& client_;
  bungieApi::FillOnce scope_;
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

}  // namespace

backend::Result<QueryModel> DecodeQueryModel(std::string_view json) {
  return models::Decode<QueryModel>(json);
}

backend::Frame BuildResponseFrame(std::span<const DestinyHistoricalStatsPeriodGroup> activities,
                                  bool characterColumn, DefinitionNames& names) {
  using backend::Field;
  std::vector<Field> fields{
      Field::Times("Time"),
      Field::Times("End time"),
      Field::Int64s("Activity duration"),
      Field::Strings("Time played"),
      Field::Int64s("PGCR ID"),
      Field::Strings("Activity mode"),
      Field::Strings("Activity"),
      Field::Strings("Director activity"),
      Field::Strings("Completed"),
  };
  Field standing = Field::Strings("Standing");
  Field character = Field::Strings("Character");
  for (auto& field : fields)
    std::visit([&](auto& values) { values.reserve(activities.size()); }, field.values);

  bool anyStanding = false;
  for (const auto& activity : activities) {
    const auto& details = activity.ActivityDetails;
    const std::int64_t duration = WholeSeconds(Stat(activity, kDurationStat).Basic.Value);
    const backend::Time start = activity.Period.ToTime();

    ValuesOf<backend::Time>(fields[0]).push_back(start);
    ValuesOf<backend::Time>(fields[1]).push_back(AddSeconds(start, duration));
    ValuesOf<std::int64_t>(fields[2]).push_back(duration);
    ValuesOf<std::string>(fields[3]).push_back(Stat(activity, kTimePlayedStat).Basic.DisplayValue);
    ValuesOf<std::int64_t>(fields[4]).push_back(details.InstanceId);
    // Lookups in this order: mode, activity, director activity.
    ValuesOf<std::string>(fields[5]).push_back(NameOr(names.ModeName(details.Mode), details.Mode));
    ValuesOf<std::string>(fields[6]).push_back(
        NameOr(names.ActivityName(details.ReferenceId), details.ReferenceId));
    ValuesOf<std::string>(fields[7]).push_back(
        NameOr(names.ActivityName(details.DirectorActivityHash), details.DirectorActivityHash));
    ValuesOf<std::string>(fields[8]).push_back(Stat(activity, kCompletedStat).Basic.DisplayValue);

    const std::string& standingText = Stat(activity, kStandingStat).Basic.DisplayValue;
    anyStanding = anyStanding || !standingText.empty();
    ValuesOf<std::string>(standing).push_back(standingText);
    if (characterColumn) {
      ValuesOf<std::string>(character).push_back(Stat(activity, kCharacterStat).Basic.DisplayValue);
    }
  }

  if (anyStanding) fields.push_back(std::move(standing));
  if (characterColumn) fields.push_back(std::move(character));
  return backend::Frame{.name = "response", .refId = {}, .fields = std::move(fields)};
}

backend::Result<backend::Frame> QueryActivityHistory(const bungieApi::BungieAPI& client,
                                                     const QueryModel& model,
                                                     const backend::DataQuery& query) {
  std::vector<bungieApi::ListCharactersResourceResponseItem> descriptions;
  if (model.Characters.size() > 1) {
    auto described =
        client.RequestCharacterDescriptions(model.Profile.MembershipType, model.Profile.MembershipId);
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

  CachedDefinitionNames names(client);
  return BuildResponseFrame(activities, characterColumn, names);
}

}  // namespace query
