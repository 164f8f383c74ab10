#include "pkg/query/paging.h"

#include <utility>

#include "pkg/query/page_flights.h"

namespace query {

using backend::Fail;
using backend::Result;

std::unexpected<backend::Error> RowLimitFailure(std::size_t limit) {
  return Fail("the query would hold more than " + std::to_string(limit) + " rows, the row limit",
              backend::Cause::Input);
}

HistoryPages::HistoryPages(const bungieApi::BungieAPI& client, HistoryKey key, WalkBounds bounds,
                           PageFlights* flights)
    : client_(client), key_(std::move(key)), bounds_(std::move(bounds)), flights_(flights) {}

Result<SharedPage> HistoryPages::Fetch(std::int64_t page, const backend::Context& context) const {
  if (auto alive = context.Err(); !alive) return std::unexpected(alive.error());
  const auto ask = [&](const backend::Context& life) -> Result<HistoryPage> {
    return client_.RequestCharacterActivityHistory(life, key_.membershipType, key_.membershipId,
                                                   key_.characterId, key_.activityMode, page);
  };
  if (flights_ != nullptr) return flights_->Fetch(key_, page, context, ask);
  auto activities = ask(context);
  if (!activities) return std::unexpected(activities.error());
  return std::make_shared<const HistoryPage>(std::move(*activities));
}

Result<> HistoryPages::Check(std::int64_t page, const HistoryPage& activities) {
  bool anyNew = false;
  for (const auto& activity : activities)
    anyNew = seen_.insert(activity.ActivityDetails.InstanceId).second || anyNew;
  if (!activities.empty() && !anyNew) {
    // The web API's paging has gone wrong: what it answers cannot be read as a history.
    return Fail("page " + std::to_string(page) + " holds only activities already read",
                backend::Cause::Transport);
  }
  if (seen_.size() > bounds_.rowLimit) return RowLimitFailure(bounds_.rowLimit);
  return {};
}

Result<SharedPage> HistoryPages::Read(std::int64_t page) {
  auto fetched = Fetch(page, bounds_.context);
  if (!fetched) return fetched;
  if (auto checked = Check(page, **fetched); !checked) return std::unexpected(checked.error());
  return fetched;
}

}  // namespace query
