#include "pkg/query/paging.h"

#include <utility>

namespace query {

using backend::Fail;
using backend::Result;

std::unexpected<backend::Error> RowLimitFailure(std::size_t limit) {
  return Fail("the query would hold more than " + std::to_string(limit) + " rows, the row limit",
              backend::Cause::Input);
}

HistoryPages::HistoryPages(const bungieApi::BungieAPI& client, HistoryKey key, WalkBounds bounds)
    : client_(client), key_(std::move(key)), bounds_(std::move(bounds)) {}

Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>> HistoryPages::Read(std::int64_t page) {
  if (auto alive = bounds_.context.Err(); !alive) return std::unexpected(alive.error());
  auto activities = client_.RequestCharacterActivityHistory(
      bounds_.context, key_.membershipType, key_.membershipId, key_.characterId, key_.activityMode, page);
  ++pagesRead_;
  if (!activities) return activities;
  bool anyNew = false;
  for (const auto& activity : *activities)
    anyNew = seen_.insert(activity.ActivityDetails.InstanceId).second || anyNew;
  if (!activities->empty() && !anyNew) {
    // The web API's paging has gone wrong: what it answers cannot be read as a history.
    return Fail("page " + std::to_string(page) + " holds only activities already read",
                backend::Cause::Transport);
  }
  if (seen_.size() > bounds_.rowLimit) return RowLimitFailure(bounds_.rowLimit);
  return activities;
}

}  // namespace query
