#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/context.h"
#include "backend/frame.h"
#include "backend/result.h"
#include "backend/types.h"
#include "backend/worker_pool.h"
#include "models/describe.h"
#include "models/records.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/query/history.h"
#include "pkg/query/statistics.h"

namespace query {

// The JSON body of one data query, as the query editor writes it.
struct QueryModel {
  std::vector<std::string> Characters;
  bungieApi::MembershipPair Profile;
  std::int64_t ActivityMode = 0;
  std::vector<std::string> Stats;  // Bungie stat ids, a column or figure each
  std::string GroupBy;             // statistics only: "", "mode" or "character"
};
constexpr auto JsonFields(models::For<QueryModel>) {
  using T = QueryModel;
  return models::Fields(models::Member("characters", &T::Characters), models::Member("profile", &T::Profile),
                        models::Member("activityMode", &T::ActivityMode), models::Member("stats", &T::Stats),
                        models::Member("groupBy", &T::GroupBy));
}

// Decodes a query's JSON body by the same rules as the API records; JSON null gives an
// empty model.
backend::Result<QueryModel> DecodeQueryModel(std::string_view json);
// A model names a profile: a membership type other than 0 and a non-empty membership id.
bool IsValidQueryModel(const QueryModel& model);
// The activities kind's decoder: the model of a query's JSON body, failing (as bad input) with
// "json unmarshal: <reason>", "Query is invalid" or the fault of its "stats".
backend::Result<QueryModel> DecodeActivitiesQuery(std::string_view json);

// Names for the frame's definition cells. Answers none when no definition is known.
class DefinitionNames {
 public:
  virtual ~DefinitionNames() = default;
  virtual std::optional<std::string> ModeName(std::int64_t modeType) = 0;
  virtual std::optional<std::string> ActivityName(std::int64_t hash) = 0;
};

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

// One row of the "response" frame: an activity and, when the frame has a Character column, its
// character's description.
struct ActivityRow {
  const HeldActivity* activity = nullptr;
  const std::string* character = nullptr;  // null: the empty text
};

// Grafana unit ids of the frame's field config: "Time" and "End time" are shown as date and time
// in the dashboard's time zone, "Activity duration" as a duration in seconds.
inline constexpr std::string_view kTimeUnit = "dateTimeAsSystem";
inline constexpr std::string_view kDurationUnit = "s";

// The "response" frame: one row per activity in the order given. The optional "Standing"
// column appears when some standing text is non-empty, "Character" when characterColumn is
// set. A definition that is missing leaves the looked-up number, in decimal, in its cell. Each
// asked stat follows, a nullable float64 field: null where the activity's page had no value.
backend::Frame BuildResponseFrameOfRows(std::span<const ActivityRow> rows, bool characterColumn,
                                        DefinitionNames& names,
                                        std::span<const statistics::StatColumn> stats = {});

class RosterWalks;

// How one query runs beside the others of its call.
struct QueryOptions {
  backend::Context context;             // the call's life: no page is asked once it has ended
  HistoryCache* history = nullptr;      // null: every page is walked as asked
  PageFlights* flights = nullptr;       // null: no page request is shared with another query
  backend::WorkerPool* pool = nullptr;  // null: everything on the calling thread, in turn
  std::size_t rowLimit = kDefaultRowLimit;
  std::size_t pagesInFlight = kPagesInFlight;  // the most pages one walk asks at once
  RosterWalks* rosterWalks = nullptr;          // null: every roster member is walked in full
};

// The names of the figures a query reports in its frame's meta.
inline constexpr std::string_view kUpstreamRequestsStat = "Upstream requests";
inline constexpr std::string_view kPagesReadStat = "Activity history pages read";
inline constexpr std::string_view kFromCacheStat = "Activities served from the cache";

// The activities of a query's characters inside its time range, and what they are shown by.
struct GatheredActivities {
  std::vector<HeldSlice> runs;          // one per character of the model, in its order
  std::vector<std::string> characters;  // their descriptions; empty where not asked or unknown
  bool describedApart = false;          // more than one character, and the profile describes them
  std::vector<ActivityRow> rows;        // every activity of the runs, newest first
  std::unique_ptr<DefinitionNames> names;
  std::vector<backend::QueryStat> stats;  // the figures of kUpstreamRequestsStat and the others
};

// Gathers the activities of the model's characters inside the query's time range, newest
// first. The characters are described when there is more than one, or always with
// describeAlways.
backend::Result<GatheredActivities> GatherActivities(const bungieApi::BungieAPI& client,
                                                     const QueryModel& model, const backend::DataQuery& query,
                                                     const QueryOptions& options, bool describeAlways);

// Gathers the activities of the model's characters inside the query's time range, newest
// first, and builds the "response" frame from them. The character descriptions and the
// characters' walks run side by side; the failure reported is the one the walk in the model's
// order would meet first. Ends with the context's reason when the call ends first.
backend::Result<backend::Frame> QueryActivityHistory(const bungieApi::BungieAPI& client,
                                                     const QueryModel& model, const backend::DataQuery& query,
                                                     const QueryOptions& options = {});

}  // namespace query
