// One page of a character's activity history. Which pages a walk reads is the query layer's.
#include <string>
#include <utility>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/exchange.h"
#include "pkg/bungieApi/url.h"

namespace bungieApi {
namespace {

std::string ActivityHistoryPath(std::int64_t membershipType, std::string_view membershipId,
                                std::string_view characterId) {
  return "/Platform/Destiny2/" + std::to_string(membershipType) + "/Account/" +
         EscapeKeepingUnreserved(membershipId) + "/Character/" + EscapeKeepingUnreserved(characterId) +
         "/Stats/Activities/";
}

}  // namespace

backend::Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>>
BungieAPI::RequestCharacterActivityHistory(const backend::Context& context, std::int64_t membershipType,
                                           std::string_view membershipId, std::string_view characterId,
                                           std::int64_t activityMode, std::int64_t page) const {
  Parameters params{{"page", {std::to_string(page)}}, {"count", {std::to_string(kHistoryPageSize)}}};
  if (activityMode != 0) params["mode"] = {std::to_string(activityMode)};
  auto envelope = fetchEnvelope<models::DestinyActivityHistoryResults>(
      context, ActivityHistoryPath(membershipType, membershipId, characterId), std::move(params),
      AbsentStatus::Succeeds);
  if (!envelope) return std::unexpected(envelope.error());
  return std::move(envelope->Response.Activities);
}

}  // namespace bungieApi
