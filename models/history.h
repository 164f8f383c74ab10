#pragma once

// Activity-history records: one page of a character's history and the activities on it.
// The rules every record file follows are in models/records.h.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/describe.h"
#include "models/instant.h"
#include "models/stat_ids.h"

namespace models {

struct DestinyHistoricalStatsValuePair {
  double Value = 0;
  std::string DisplayValue;
};
constexpr auto JsonFields(For<DestinyHistoricalStatsValuePair> /*record*/) {
  using T = DestinyHistoricalStatsValuePair;
  return Fields(Member("value", &T::Value), Member("displayValue", &T::DisplayValue));
}

// The stat id is the key it is kept under; the per-game average and weighted forms nothing reads.
struct DestinyHistoricalStatsValue {
  DestinyHistoricalStatsValuePair Basic;
};
constexpr auto JsonFields(For<DestinyHistoricalStatsValue> /*record*/) {
  using T = DestinyHistoricalStatsValue;
  using Pair = kind::Record<DestinyHistoricalStatsValuePair>;
  return Fields(Checked<kind::String>("statId"), Member("basic", &T::Basic), Checked<Pair>("pga"),
                Checked<Pair>("weighted"), Checked<kind::Int64Text>("activityId"));
}

struct DestinyHistoricalStatsActivity {
  std::int64_t ReferenceId = 0;
  std::int64_t DirectorActivityHash = 0;
  std::int64_t InstanceId = 0;
  std::int64_t Mode = 0;  // DestinyActivityModeType
  std::vector<std::int64_t> Modes;
  bool IsPrivate = false;
  std::int64_t MembershipType = 0;  // BungieMembershipType
};
constexpr auto JsonFields(For<DestinyHistoricalStatsActivity> /*record*/) {
  using T = DestinyHistoricalStatsActivity;
  return Fields(Member("referenceId", &T::ReferenceId),
                Member("directorActivityHash", &T::DirectorActivityHash),
                Member<kind::Int64Text>("instanceId", &T::InstanceId), Member("mode", &T::Mode),
                Member("modes", &T::Modes), Member("isPrivate", &T::IsPrivate),
                Member("membershipType", &T::MembershipType));
}

struct DestinyHistoricalStatsPeriodGroup {
  Instant Period;
  DestinyHistoricalStatsActivity ActivityDetails;
  StatMap<DestinyHistoricalStatsValue> Values;  // by stat id
};
constexpr auto JsonFields(For<DestinyHistoricalStatsPeriodGroup> /*record*/) {
  using T = DestinyHistoricalStatsPeriodGroup;
  return Fields(Member("period", &T::Period), Member("activityDetails", &T::ActivityDetails),
                Member("values", &T::Values));
}

struct DestinyActivityHistoryResults {
  std::vector<DestinyHistoricalStatsPeriodGroup> Activities;
};
constexpr auto JsonFields(For<DestinyActivityHistoryResults> /*record*/) {
  using T = DestinyActivityHistoryResults;
  return Fields(Member("activities", &T::Activities));
}

}  // namespace models
