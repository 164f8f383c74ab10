#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/context.h"
#include "backend/result.h"
#include "backend/types.h"
#include "models/describe.h"
#include "models/envelope.h"
#include "models/groups.h"
#include "models/records.h"
#include "pkg/bungieApi/character_descriptions.h"
#include "pkg/bungieApi/definitions.h"
#include "pkg/bungieApi/pacing.h"
#include "pkg/bungieApi/transport.h"
#include "pkg/bungieApi/url.h"

namespace bungieApi {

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

// "Titan", "Hunter", "Warlock", or "Unknown" for any other class type.
std::string GetClassTypeName(std::int64_t classType);

// A roster member's profile as one request (components 100 and 200) tells it: their name and
// their characters, each with when it was last played.
struct MemberProfile {
  std::string name;  // models::MemberName of the profile's userInfo; empty when the reply has none
  struct Character {
    std::string id;
    std::string description;
    std::optional<std::int64_t> lastPlayed;  // Unix seconds; none when the reply leaves it out
  };
  std::vector<Character> characters;
};

// The web API's origin and the player search's, unless a client is given others.
inline constexpr std::string_view kDefaultApiOrigin = "https://www.bungie.net";
inline constexpr std::string_view kDefaultSearchOrigin = "https://elastic.destinytrialsreport.com";
// `value` when it is an "https://" origin (a trailing "/" dropped), else none.
std::optional<std::string> ParseHttpsOrigin(std::string_view value);

// The most bytes a reply's decoded body may have unless a client is given another bound (256 MB).
// A body that grows past it fails while it streams in.
inline constexpr std::size_t kDefaultMaxReplyBytes = std::size_t{256} << 20;

// The activities a history page holds; the paged walk counts on every full page having this many.
inline constexpr std::size_t kHistoryPageSize = 250;

// What tells a reply's bytes from other bytes without keeping them: a 128-bit GMAC under a key
// drawn once per process, so that a server, not knowing the key, cannot make two bodies agree,
// and two bodies agree by chance with odds below 2^-100. Some 1.8 GB/s here, SHA-256 0.18.
struct BodyDigest {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const BodyDigest&, const BodyDigest&) = default;
  friend auto operator<=>(const BodyDigest&, const BodyDigest&) = default;
};
BodyDigest DigestOf(std::string_view body);

// One history page with the digest of its bytes. No activities when its bytes were exactly those
// of the page whose digest the caller named: those decoded, and passed the envelope check, before.
struct HistoryPageReply {
  BodyDigest digest;
  std::optional<std::vector<models::DestinyHistoricalStatsPeriodGroup>> activities;
};

// A throttling reply is obeyed, and its request sent once more, when it asks for no longer than this.
inline constexpr std::chrono::seconds kMaxThrottleWait{15};

// Current Unix time in whole seconds.
using UnixClock = std::function<std::int64_t()>;

// What the envelope check makes of a reply that names no ErrorStatus: the profile's reply always
// names one, so there it fails; the manifest and history pages stand without one.
enum class AbsentStatus { Fails, Succeeds };

// What a client is wired to; empty members take the process's defaults.
struct ClientOptions {
  std::string apiOrigin;                          // empty: kDefaultApiOrigin
  std::shared_ptr<const Transport> transport;     // null: ProcessHttpClient()
  UnixClock unixNow;                              // empty: the system clock
  std::shared_ptr<DefinitionCaches> definitions;  // null: DefinitionCaches::Process()
  // null: descriptions held by this client and its copies alone
  std::shared_ptr<CharacterDescriptionCache> characterDescriptions;
  std::shared_ptr<RequestPacing> pacing;  // null: RequestPacing::Process()
  std::size_t maxReplyBytes = 0;          // 0: kDefaultMaxReplyBytes
  std::string searchOrigin;               // empty: kDefaultSearchOrigin
};

// The web API client of one data source. Immutable and copyable; every member is safe to call
// from many threads at once.
//
// Every operation that may reach the network takes the call's context first: once the context
// ends, no request is started for it, a transfer under way is aborted, and the operation fails
// with the context's reason ("context canceled", "context deadline exceeded"). Pass on the
// context of the call being served (QueryDataRequest::context and its kin), never a fresh one.
// Whether a group request failed because the web API knows no such group (GroupNotFound, 622) or
// clan (ClanNotFound, 686).
bool IsNoSuchGroup(const backend::Error& error);

class BungieAPI final : public DefinitionSource {
 public:
  explicit BungieAPI(std::string apiKey);
  BungieAPI(std::string apiKey, ClientOptions options);

  // The same client with its exchanges going through `transport`, which may wrap HttpTransport().
  BungieAPI WithTransport(std::shared_ptr<const Transport> transport) const;
  const std::shared_ptr<const Transport>& HttpTransport() const { return transport_; }
  // Where the player search is asked (a complete origin, for Get).
  const std::string& SearchOrigin() const { return searchOrigin_; }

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
  backend::Result<models::DestinyResponse<models::DestinyProfileResponse>> RequestProfileRaw(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
      std::span<const std::int64_t> components) const;
  backend::Result<models::DestinyProfileResponse> RequestProfile(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
      std::span<const std::int64_t> components) const;
  // Fails when the envelope carries an ErrorStatus other than "Success".
  backend::Result<models::DestinyManifest> RequestManifest(const backend::Context& context) const override;
  // The raw bytes of the table's English content file, as the manifest names it.
  backend::Result<std::string> RequestDefinitionTable(const backend::Context& context,
                                                      std::string_view tableName) const;
  // The same from a manifest already fetched, so that one manifest serves several tables.
  backend::Result<std::string> RequestDefinitionTable(const backend::Context& context,
                                                      const models::DestinyManifest& manifest,
                                                      std::string_view tableName) const override;
  // One row per character of the profile; empty when the profile has no characters data. What it
  // gets is held for CharacterDescriptionsFor.
  backend::Result<CharacterDescriptions> RequestCharacterDescriptions(const backend::Context& context,
                                                                      std::int64_t membershipType,
                                                                      std::string_view membershipId) const;
  // The member's name and characters in one request; the descriptions are held as
  // RequestCharacterDescriptions holds them.
  backend::Result<MemberProfile> RequestMemberProfile(const backend::Context& context,
                                                      std::int64_t membershipType,
                                                      std::string_view membershipId) const;
  // The descriptions this client holds for the profile (for up to 10 minutes), or fresh ones when
  // none are held or one of the `selected` character ids is not among them.
  backend::Result<CharacterDescriptions> CharacterDescriptionsFor(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
      std::span<const std::string> selected) const;

  // One page (kHistoryPageSize activities, newest first); fails when the page's envelope reports
  // an error. The paged walk itself is the query layer's (query::WalkHistory).
  backend::Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>> RequestCharacterActivityHistory(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
      std::string_view characterId, std::int64_t activityMode, std::int64_t page) const;
  // The same, left undecoded when its bytes are those of `known` (a 200 reply; any other status
  // is judged afresh).
  backend::Result<HistoryPageReply> RequestCharacterActivityHistory(
      const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
      std::string_view characterId, std::int64_t activityMode, std::int64_t page,
      const std::optional<BodyDigest>& known) const;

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
  // Null when the mode cache is empty (its fill failed); after AwaitDefinitions.
  std::shared_ptr<const ActivityModeDefinitions> GetAllActivityModeDefinitions(
      const backend::Context& context) const;
  const std::shared_ptr<DefinitionCaches>& Definitions() const { return definitions_; }

 private:
  template <class T>
  backend::Result<T> fetchGroupPayload(const backend::Context& context, const std::string& path,
                                       std::optional<Parameters> params) const;
  // The envelope of the reply at `path`, judged by the one envelope check (exchange.h).
  template <class T>
  backend::Result<models::DestinyResponse<T>> fetchEnvelope(const backend::Context& context,
                                                            const std::string& path,
                                                            std::optional<Parameters> params,
                                                            AbsentStatus absent) const;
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
  std::string searchOrigin_;
};

}  // namespace bungieApi
