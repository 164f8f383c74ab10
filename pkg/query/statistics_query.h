#pragma once

// The statistics kind: the activities of an activities query, counted and summed over time in
// the "statistics" frame, as one series or one per mode or character.

#include <string_view>

#include "backend/frame.h"
#include "backend/result.h"
#include "backend/types.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/query/query.h"

namespace query {

// The statistics kind's decoder: the activities kind's model, whose "groupBy" is "", "mode" or
// "character"; any other fails as bad input.
backend::Result<QueryModel> DecodeStatisticsQuery(std::string_view json);

// The "statistics" frame of the model's activities, gathered as QueryActivityHistory gathers
// them, in buckets chosen by the query's interval and maxDataPoints over its time range.
backend::Result<backend::Frame> QueryStatistics(const bungieApi::BungieAPI& client, const QueryModel& model,
                                                const backend::DataQuery& query,
                                                const QueryOptions& options = {});

}  // namespace query
