/*
 * Fetches single history pages and checks the sequence of pages a walk reads. Fetching records
 * nothing: the ids of a page count only once they are passed to Check, which gathers them in one
 * set across calls, so an object that has checked one walk would refuse the same pages in a
 * second.
 */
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

Result<FetchedPage> HistoryPages::Fetch(std::int64_t page, const backend::Context& context,
                                        const std::optional<bungieApi::BodyDigest>& known) const {
  if (auto alive = context.Err(); !alive) return std::unexpected(alive.error());
  const auto ask = [&](const backend::Context& life) -> Result<FetchedPage> {
    auto reply = client_.RequestCharacterActivityHistory(life, key_.membershipType, key_.membershipId,
                                                         key_.characterId, key_.activityMode, page, known);
    if (!reply) return std::unexpected(reply.error());
    FetchedPage fetched{.digest = reply->digest, .activities = nullptr};
    // Stays null when the reply carries no activities, which leaves the caller only the digest to
    // go by.
    if (reply->activities)
      fetched.activities = std::make_shared<const HistoryPage>(std::move(*reply->activities));
    return fetched;
  };
  if (flights_ != nullptr) return flights_->Fetch(key_, page, context, ask, known);
  return ask(context);
}

Result<> HistoryPages::Check(std::int64_t page, std::span<const std::int64_t> instanceIds) {
  bool anyNew = false;
  // The insert stands left of the || so that it runs for every id: with 1 and 2 seen, a page of 2
  // and 3 passes and 3 is recorded.
  for (const std::int64_t id : instanceIds) anyNew = seen_.insert(id).second || anyNew;
  if (!instanceIds.empty() && !anyNew) {
    // The web API's paging has gone wrong: what it answers cannot be read as a history.
    return Fail("page " + std::to_string(page) + " holds only activities already read",
                backend::Cause::Transport);
  }
  // Counts distinct ids, so overlap between pages costs nothing; with a limit of 5, five ids pass
  // and a sixth fails.
  if (seen_.size() > bounds_.rowLimit) return RowLimitFailure(bounds_.rowLimit);
  return {};
}

}  // namespace query
