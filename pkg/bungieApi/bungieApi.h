#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/result.h"
#include "backend/types.h"
#include "models/describe.h"
#include "models/records.h"
#include "pkg/bungieApi/definitions.h"
#include "pkg/bungieApi/transport.h"
#include "pkg/bungieApi/url.h"

namespace bungieApi {

// The envelope of every web API reply.
template <class T>
struct DestinyResponse {
  T Response;
  std::int64_t ErrorCode = 0;
  std::string ErrorStatus;
  std::string Message;
};
template <class T>
constexpr auto JsonFields(models::For<DestinyResponse<T>>) {
  using R = DestinyResponse<T>;
  return models::Fields(models::Member("Response", &R::Response), models::Member("ErrorCode", &R::ErrorCode),
                        models::Member("ErrorStatus", &R::ErrorStatus),
                        models::Member("Message", &R::Message));
}

// A reference to one profile.
struct MembershipPair {
  std::int64_t MembershipType = 0;
  std::string MembershipId;
};
constexpr auto JsonFields(models::For<MembershipPair>) {
  using T = MembershipPair;
  return models::Fields(models::Member("membershipType", &T::MembershipType),
                        models::Member("membershipId", &T::MembershipId));
}

// One character of a profile, as the query editor lists it.
struct ListCharactersResourceResponseItem {
  std::string CharacterId;
  std::string Description;
};
constexpr auto JsonFields(models::For<ListCharactersResourceResponseItem>) {
  using T = ListCharactersResourceResponseItem;
  return models::Fields(models::Member("characterId", &T::CharacterId),
                        models::Member("description", &T::Description));
}

// "Titan", "Hunter", "Warlock", or "Unknown" for any other class type.
std::string GetClassTypeName(std::int64_t classType);

// The web API origin: QELMIRA_API_ORIGIN when it holds an "https://" origin, else Bungie's.
std::string_view ApiOrigin();
// The player-search origin: QELMIRA_SEARCH_ORIGIN when it holds an "https://" origin, else the default.
std::string_view SearchOrigin();
// `value` when it is an "https://" origin (a trailing "/" dropped), else none.
std::optional<std::string> ParseHttpsOrigin(std::string_view value);

// Current Unix time in whole seconds.
using UnixClock = std::function<std::int64_t()>;

// What a client is wired to; empty members take the process's defaults.
struct ClientOptions {
  std::string apiOrigin;                       // empty: ApiOrigin()
  std::shared_ptr<const Transport> transport;  // null: ProcessHttpClient()
  UnixClock unixNow;                           // empty: the system clock
};

// The web API client of one data source. Immutable and copyable; every member is safe to call
// from many threads at once.
class BungieAPI {
 public:
  explicit BungieAPI(std::string apiKey);
  BungieAPI(std::string apiKey, ClientOptions options);

  // One GET of `path` (relative to the web API origin, or a complete URL when it contains
  // "https://"), with `params` and "_cacheBust" as its whole query. The body comes back whatever
  // the HTTP status. The "x-api-key" header goes only to the web API origin, redirects included.
  backend::Result<std::string> Get(std::string_view path,
                                   std::optional<Parameters> params = std::nullopt) const;

  // Fails unless the envelope's ErrorStatus is exactly "Success" ("<ErrorStatus>: <Message>").
  backend::Result<DestinyResponse<models::DestinyProfileResponse>> RequestProfileRaw(
      std::int64_t membershipType, std::string_view membershipId,
      std::span<const std::int64_t> components) const;
  backend::Result<models::DestinyProfileResponse> RequestProfile(
      std::int64_t membershipType, std::string_view membershipId,
      std::span<const std::int64_t> components) const;
  // Fails when the envelope carries an ErrorStatus other than "Success".
  backend::Result<models::DestinyManifest> RequestManifest() const;
  // The raw bytes of the table's English content file, as the manifest names it.
  backend::Result<std::string> RequestDefinitionTable(std::string_view tableName) const;
  // One row per character of the profile; empty when the profile has no characters data.
  backend::Result<std::vector<ListCharactersResourceResponseItem>> RequestCharacterDescriptions(
      std::int64_t membershipType, std::string_view membershipId) const;

  // One page (250 activities, newest first); fails when the page's envelope reports an error.
  backend::Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>> RequestCharacterActivityHistory(
      std::int64_t membershipType, std::string_view membershipId, std::string_view characterId,
      std::int64_t activityMode, std::int64_t page) const;
  // Every activity whose period lies in the range (both bounds inclusive), newest first, read page
  // by page until one older than `from` appears or the history ends.
  backend::Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>>
  RequestCharacterActivityHistoryForRange(std::int64_t membershipType, std::string_view membershipId,
                                          std::string_view characterId, std::int64_t activityMode,
                                          const backend::TimeRange& range) const;

  // The process-wide definition caches (definitions.cc). A fill stores the table once; a filled
  // cache is never filled again. Lookups fill an empty cache first, waiting for a fill already
  // under way, and with a scope try that at most once per cache.
  backend::Result<> initializeCachedActivityDefs() const;
  backend::Result<> initializeCachedActivityModeDef() const;
  // The definition with just its display name.
  std::optional<models::DestinyActivityDefinition> GetActivityDefinitionForHash(
      std::int64_t hash, FillOnce* scope = nullptr) const;
  // The first definition, in the cache's iteration order, whose modeType matches.
  std::optional<models::DestinyActivityModeDefinition> GetActivityModeDefinitionForModeType(
      std::int64_t modeType, FillOnce* scope = nullptr) const;
  // Null when the mode cache is empty (its fill failed).
  std::shared_ptr<const ActivityModeDefinitions> GetAllActivityModeDefinitions() const;

 private:
  template <class T>
  backend::Result<T> fetchPayload(const std::string& path, std::optional<Parameters> params) const;

  std::string apiKey_;
  std::string apiOrigin_;
  std::string apiOriginKey_;  // apiOrigin_ as OriginOf() writes it, for comparing redirect targets
  std::shared_ptr<const Transport> transport_;
  UnixClock unixNow_;
};

}  // namespace bungieApi
