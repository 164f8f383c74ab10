#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backend/context.h"
#include "backend/result.h"
#include "backend/types.h"
#include "models/describe.h"
#include "models/groups.h"
#include "models/records.h"
#include "pkg/bungieApi/character_descriptions.h"
#include "pkg/bungieApi/definitions.h"
#include "pkg/bungieApi/pacing.h"
#include "pkg/bungieApi/transport.h"
#include "pkg/bungieApi/url.h"

namespace bungieApi {

// The envelope of every web API reply.
template <class T>
struct DestinyResponse {
  T Response;
  std::int64_t ErrorCode = 0;
  std::int64_t ThrottleSeconds = 0;  // above 0: the web API asks for a wait of that long
  std::string ErrorStatus;
  std::string Message;
};
template <class T>
constexpr auto JsonFields(models::For<DestinyResponse<T>>) {
  using R = DestinyResponse<T>;
  return models::Fields(models::Member("Response", &R::Response), models::Member("ErrorCode", &R::ErrorCode),
                        models::Member("ThrottleSeconds", &R::ThrottleSeconds),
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

// The most bytes a reply's decoded body may have: QELMIRA_MAX_REPLY_BYTES when it holds a positive
// decimal number, else 256 MB. A body that grows past it fails while it streams in.
std::size_t MaxReplyBytes();
inline constexpr std::size_t kDefaultMaxReplyBytes = std::size_t{256} << 20;

// A throttling reply is obeyed, and its request sent once more, when it asks for no longer than this.
inline constexpr std::chrono::seconds kMaxThrottleWait{15};

// Current Unix time in whole seconds.
using UnixClock = std::function<std::int64_t()>;

// What a client is wired to; empty members take the process's defaults.
struct ClientOptions {
  std::string apiOrigin;                          // empty: ApiOrigin()
  std::shared_ptr<const Transport> transport;     // null: ProcessHttpClient()
  UnixClock unixNow;                              // empty: the system clock
  std::shared_ptr<DefinitionCaches> definitions;  // null: DefinitionCaches::Process()
  // null: descriptions held by this client and its copies alone
  std::shared_ptr<CharacterDescriptionCache> characterDescriptions;
  std::shared_ptr<RequestPacing> pacing;  // null: RequestPacing::Process()
  std::size_t maxReplyBytes = 0;          // 0: MaxReplyBytes()
};

// One character's activity history of one mode: what a walk reads and what the history cache keys.
struct HistoryKey {
  std::int64_t membershipType = 0;
  std::string membershipId;
  std::string characterId;
  std::int64_t activityMode = 0;

  friend auto operator<=>(const HistoryKey&, const HistoryKey&) = default;
};

// The most rows a query holds unless QELMIRA_ROW_LIMIT gives another positive number.
inline constexpr std::size_t kDefaultRowLimit = 1'000'000;
std::size_t RowLimit();
// The failure of a query that would hold more than `limit` rows.
std::unexpected<backend::Error> RowLimitFailure(std::size_t limit);

// What bounds one walk of a history: the call's life (checked before every page) and the most
// activities it may read.
struct WalkBounds {
  backend::Context context;
  std::size_t rowLimit = RowLimit();
};

// Whether a group request failed because the web API knows no such group (GroupNotFound, 622) or
// clan (ClanNotFound, 686).
bool IsNoSuchGroup(const backend::Error& error);

class BungieAPI;

// Reads the pages of one history for one walk. Stops when the call has ended, when the walk
// has read more activities than its bound allows, and when a page holds no activity that this
// walk has not read already (a page repeating itself would otherwise be read forever).
class HistoryPages {
 public:
  HistoryPages(const BungieAPI& client, HistoryKey key, WalkBounds bounds);

  backend::Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>> Read(std::int64_t page);
  std::size_t PagesRead() const { return pagesRead_; }

 private:
  const BungieAPI& client_;
  HistoryKey key_;
  WalkBounds bounds_;
  std::unordered_set<std::int64_t> seen_;  // instance ids read in this walk
  std::size_t pagesRead_ = 0;
};

// The web API client of one data source. Immutable and copyable; every member is safe to call
// from many threads at once.
//
// Every operation that may reach the network takes the call's context first: once the context
// ends, no request is started for it, a transfer under way is aborted, and the operation fails
// with the context's reason ("context canceled", "context deadline exceeded"). Pass on the
// context of the call being served (QueryDataRequest::context and its kin), never a fresh one.
class BungieAPI {
 public:
  explicit BungieAPI(std::string apiKey);
  BungieAPI(std::string apiKey, ClientOptions options);

  // The same client with its exchanges going through `transport`, which may wrap HttpTransport().
  BungieAPI WithTransport(std::shared_ptr<const Transport> transport) const;
  const std::shared_ptr<const Transport>& HttpTransport() const { return transport_; }

  // One GET of `path` (relative to the web API origin, or a complete URL when it contains
  // "https://"), with `params` and "_cacheBust" as its whole query. The body comes back whatever
  // the HTTP status, except for a 429 with Retry-After: that is waited for and sent once more
  // (see the throttling rules below). The "x-api-key" header goes only to the web API origin,
  // redirects included.
  //
  // Requests to the web API take turns in the process's pacing limiter. A reply that reports
  // throttling (an envelope's ErrorCode 31, 35, 36 or 37, its ThrottleSeconds above 0, or HTTP 429
  // with Retry-After) holds every request to its origin for the time given, and the request is
  // sent once more after the hold; a wait above kMaxThrottleWait, or a second throttled answer,
  // fails with the envelope's message (or the HTTP status when the reply is no envelope).
  //
  // A reply an operation cannot decode fails with its HTTP status ("HTTP 503 Service Unavailable");
  // only a 200 adds the decoding failure.
  backend::Result<std::string> Get(const backend::Context& context, std::string_view path,
                                   std::optional<Parameters> params = std::nullopt) const;

  // Fails unless the envelope's ErrorStatus is exactly "Success" ("<ErrorStatus>: <Message>").
  backend::Result<DestinyResponse<models::DestinyProfileResponse>> RequestProfileRaw(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
      std::span<const std::int64_t> components) const;
  backend::Result<models::DestinyProfileResponse> RequestProfile(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
      std::span<const std::int64_t> components) const;
  // Fails when the envelope carries an ErrorStatus other than "Success".
  backend::Result<models::DestinyManifest> RequestManifest(const backend::Context& context) const;
  // The raw bytes of the table's English content file, as the manifest names it.
  backend::Result<std::string> RequestDefinitionTable(const backend::Context& context,
                                                      std::string_view tableName) const;
  // The same from a manifest already fetched, so that one manifest serves several tables.
  backend::Result<std::string> RequestDefinitionTable(const backend::Context& context,
                                                      const models::DestinyManifest& manifest,
                                                      std::string_view tableName) const;
  // One row per character of the profile; empty when the profile has no characters data. What it
  // gets is held for CharacterDescriptionsFor.
  backend::Result<std::vector<ListCharactersResourceResponseItem>> RequestCharacterDescriptions(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId) const;
  // The descriptions this client holds for the profile (for up to 10 minutes), or fresh ones when
  // none are held or one of the `selected` character ids is not among them.
  backend::Result<std::vector<ListCharactersResourceResponseItem>> CharacterDescriptionsFor(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
      std::span<const std::string> selected) const;

  // One page (250 activities, newest first); fails when the page's envelope reports an error.
  backend::Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>> RequestCharacterActivityHistory(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
      std::string_view characterId, std::int64_t activityMode, std::int64_t page) const;
  // Every activity whose period lies in the range (both bounds inclusive), newest first, read page
  // by page until one older than `from` appears or the history ends, within `bounds`.
  backend::Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>>
  RequestCharacterActivityHistoryForRange(std::int64_t membershipType, std::string_view membershipId,
                                          std::string_view characterId, std::int64_t activityMode,
                                          const backend::TimeRange& range,
                                          const WalkBounds& bounds = {}) const;

  // Groups (groups.cc); each fails with the envelope's "<ErrorStatus>: <Message>" as the requests
  // above do, and IsNoSuchGroup tells the failures that mean the group does not exist.
  // One page of a group's members, pages from 1.
  backend::Result<models::SearchResultOfGroupMember> RequestGroupMembers(const backend::Context& context,
                                                                         std::string_view groupId,
                                                                         std::int64_t page) const;
  // The clan of that exact name.
  backend::Result<models::GroupResponse> RequestGroupByName(const backend::Context& context,
                                                            std::string_view name) const;
  // The clans the membership belongs to.
  backend::Result<models::GetGroupsForMemberResponse> RequestGroupsForMember(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId) const;

  // The definition caches this client fills and reads (definitions.h): a fill stores both
  // tables from one manifest; a filled table is never filled again; after a failed fill none is
  // tried during the back-off. A query prefetches on a worker, then awaits before its lookups.
  void PrefetchDefinitions(const backend::Context& context) const;
  DefinitionTables AwaitDefinitions(const backend::Context& context) const;
  // A fill when one is due, then the table's status: the failure of its latest fill, or none.
  backend::Result<> initializeCachedActivityDefs() const;
  backend::Result<> initializeCachedActivityModeDef() const;
  // Lookups after AwaitDefinitions. The definition with just its display name.
  std::optional<models::DestinyActivityDefinition> GetActivityDefinitionForHash(
      std::int64_t hash, const backend::Context& context = {}) const;
  // The first definition, in the cache's iteration order, whose modeType matches.
  std::optional<models::DestinyActivityModeDefinition> GetActivityModeDefinitionForModeType(
      std::int64_t modeType, const backend::Context& context = {}) const;
  // Null when the mode cache is empty (its fill failed).
  std::shared_ptr<const ActivityModeDefinitions> GetAllActivityModeDefinitions(
      const backend::Context& context = {}) const;

 private:
  template <class T>
  backend::Result<T> fetchPayload(const backend::Context& context, const std::string& path,
                                  std::optional<Parameters> params) const;
  template <class Envelope>
  backend::Result<Envelope> fetchEnvelope(const backend::Context& context, const std::string& path,
                                          std::optional<Parameters> params) const;
  template <class T, class Judge>
  backend::Result<T> fetchJudged(const backend::Context& context, std::string_view path,
                                 const std::optional<Parameters>& params, const Judge& judge) const;
  // One request and its redirects, after its turn in the pacing.
  backend::Result<HttpResponse> exchange(const backend::Context& context, std::string_view path,
                                         std::optional<Parameters> params) const;
  std::string urlTextOf(std::string_view path) const;

  std::string apiKey_;
  std::string apiOrigin_;
  std::string apiOriginKey_;  // apiOrigin_ as OriginOf() writes it, for comparing redirect targets
  std::shared_ptr<const Transport> transport_;
  UnixClock unixNow_;
  std::shared_ptr<DefinitionCaches> definitions_;
  std::shared_ptr<CharacterDescriptionCache> characterDescriptions_;
  std::shared_ptr<RequestPacing> pacing_;
  std::size_t maxReplyBytes_;
};

}  // namespace bungieApi
