#pragma once

// The statistics kind: the activities of an activities query, counted and summed over time in
// the "statistics" frame, as one series or one per mode, character or member.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "backend/frame.h"
#include "backend/result.h"
#include "backend/types.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/query/query.h"

namespace query {

// A statistics query's "groupBy" is "", "mode", "character" or "member"; any other fails as bad
// input naming it.
backend::Result<void> CheckStatisticsGroupBy(std::string_view groupBy);

// The statistics kind's decoder: the activities kind's model with a known "groupBy"; "member"
// fails as bad input, as a profile is no roster.
backend::Result<QueryModel> DecodeStatisticsQuery(std::string_view json);

// The held value indices of the stats the aggregation reads (statistics::StatsRead), resolved
// once per query; none for an id no page had.
using StatReadIndices = std::vector<std::optional<std::size_t>>;
StatReadIndices StatReadIndicesOf(std::span<const statistics::StatColumn> stats);

// One held game as the statistics see it; the activity and the indices must outlive it.
statistics::Game StatisticsGame(const HeldActivity& activity, const StatReadIndices& indices);

// The "statistics" frame of the model's activities, gathered as QueryActivityHistory gathers
// them, in buckets chosen by the query's interval and maxDataPoints over its time range.
backend::Result<backend::Frame> QueryStatistics(const bungieApi::BungieAPI& client, const QueryModel& model,
                                                const backend::DataQuery& query,
                                                const QueryOptions& options = {});

}  // namespace query
