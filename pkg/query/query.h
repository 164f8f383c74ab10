#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/context.h"
#include "backend/frame.h"
#include "backend/result.h"
#include "backend/types.h"
#include "models/describe.h"
#include "models/records.h"
#include "pkg/bungieApi/bungieApi.h"

namespace query {

// The JSON body of one data query, as the query editor writes it.
struct QueryModel {
  std::vector<std::string> Characters;
  bungieApi::MembershipPair Profile;
  std::int64_t ActivityMode = 0;
};
constexpr auto JsonFields(models::For<QueryModel>) {
  using T = QueryModel;
  return models::Fields(models::Member("characters", &T::Characters), models::Member("profile", &T::Profile),
                        models::Member("activityMode", &T::ActivityMode));
}

// Decodes a query's JSON body by the same rules as the API records; JSON null gives an
// empty model.
backend::Result<QueryModel> DecodeQueryModel(std::string_view json);

// Key of the stat that marks each activity with its character's description.
inline constexpr std::string_view kCharacterMark = "$character";

// Names for the frame's definition cells. Answers none when no definition is known.
class DefinitionNames {
 public:
  virtual ~DefinitionNames() = default;
  virtual std::optional<std::string> ModeName(std::int64_t modeType) = 0;
  virtual std::optional<std::string> ActivityName(std::int64_t hash) = 0;
};

// The "response" frame: one row per activity in the order given. The optional "Standing"
// column appears when some standing text is non-empty, "Character" when characterColumn is
// set. A definition that is missing leaves the looked-up number, in decimal, in its cell.
backend::Frame BuildResponseFrame(std::span<const models::DestinyHistoricalStatsPeriodGroup> activities,
                                  bool characterColumn, DefinitionNames& names);

// Gathers the activities of the model's characters inside the query's time range, newest
// first, and builds the "response" frame from them. Ends with the context's reason when the
// call ends first.
backend::Result<backend::Frame> QueryActivityHistory(const bungieApi::BungieAPI& client,
                                                     const QueryModel& model, const backend::DataQuery& query,
                                                     const backend::Context& context = {});

}  // namespace query
