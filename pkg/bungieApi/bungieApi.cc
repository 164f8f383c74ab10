/*
 * Asks the web API for profiles, manifests, definition tables and activity history, and turns
 * replies into records or errors. A Request method builds a path and parameters; fetchPayload or
 * fetchEnvelope has the reply decoded and its status checked; fetchJudged repeats a throttled
 * request once; exchange does the sending, with pacing, redirects and one time limit. Failures
 * travel back as Result values. Process-wide settings come from environment variables that are
 * read once, and a bad value is logged and replaced by the default. Walks over a time range go
 * through HistoryPages, which bounds them.
 */
#include "pkg/bungieApi/bungieApi.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "backend/environment.h"
#include "backend/log.h"
#include "backend/metrics.h"
#include "models/json.h"
#include "models/write_json.h"
#include "pkg/bungieApi/console.h"
#include "pkg/bungieApi/http_status.h"

namespace bungieApi {
namespace {

using backend::Fail;
using backend::Result;

constexpr std::string_view kDefaultApiOrigin = "https://www.bungie.net";
constexpr std::string_view kDefaultSearchOrigin = "https://elastic.destinytrialsreport.com";
// Shared by a request and the redirects it leads to, not granted to each of them.
constexpr auto kTimeLimit = std::chrono::seconds(15);
constexpr int kMaxRedirects = 10;
// Names the plugin and its version to every service it asks.
constexpr std::string_view kUserAgent = QELMIRA_USER_AGENT;
constexpr std::string_view kPageSize = "250";
// The single component RequestCharacterDescriptions asks for, as it reads nothing but Characters
// from the profile.
constexpr std::array<std::int64_t, 1> kCharactersComponent{200};

// A malformed value does not stop the program: it is logged with the variable's name and the
// fallback is used, just as when the variable is unset.
std::string OriginFromEnvironment(const char* variable, std::string_view fallback) {
  const auto value = backend::environment::Process(variable);
  if (!value) return std::string(fallback);
  if (auto origin = ParseHttpsOrigin(*value)) return *std::move(origin);
  backend::log::Default().Error("Ignoring an origin that is not an https:// origin",
                                {{"variable", std::string(variable)}, {"value", *value}});
  return std::string(fallback);
}

// The envelope as the paged and manifest requests judge it: a reply without "ErrorStatus" is told
// apart from one whose status is empty.
template <class T>
struct CheckedResponse {
  T Response;
  std::int64_t ErrorCode = 0;
  std::int64_t ThrottleSeconds = 0;
  std::optional<std::string> ErrorStatus;
  std::string Message;
};
// A template over the payload, so each T that can itself be decoded gets an envelope without a
// description of its own.
template <class T>
constexpr auto JsonFields(models::For<CheckedResponse<T>>) {
  using R = CheckedResponse<T>;
  return models::Fields(models::Member("Response", &R::Response), models::Member("ErrorCode", &R::ErrorCode),
                        models::Member("ThrottleSeconds", &R::ThrottleSeconds),
                        models::Member("ErrorStatus", &R::ErrorStatus),
                        models::Member("Message", &R::Message));
}

// The web API's codes for a caller over its request limits.
constexpr std::array<std::int64_t, 4> kThrottleCodes{31, 35, 36, 37};
// What a throttling envelope that names no time of its own is taken to ask for.
constexpr std::chrono::seconds kDefaultThrottleWait{1};

constexpr std::string_view kMaxReplyBytesVariable = "QELMIRA_MAX_REPLY_BYTES";

std::size_t MaxReplyBytesFromEnvironment() {
  const auto value = backend::environment::Process(std::string(kMaxReplyBytesVariable));
  if (!value) return kDefaultMaxReplyBytes;
  char* end = nullptr;
  // strtoull reports overflow through errno and does not reset it on success, so an old value must
  // be cleared first.
  errno = 0;
  const unsigned long long bytes = std::strtoull(value->c_str(), &end, 10);
  // The whole text must be a number: "12x" stops at x and is refused. An empty text parses as 0,
  // and testing bytes > 0 first keeps front() from being called on it. The sign needs its own test
  // because strtoull accepts "-5" and wraps it to a huge value.
  if (errno == 0 && end != nullptr && *end == '\0' && bytes > 0 && value->front() != '-') {
    return static_cast<std::size_t>(bytes);
  }
  backend::log::Default().Error("Ignoring a reply size limit that is not a positive number of bytes",
                                {{"variable", std::string(kMaxReplyBytesVariable)}, {"value", *value}});
  return kDefaultMaxReplyBytes;
}

// A reply as an operation judges it: its result, and the wait it asks for when it throttles.
template <class T>
struct Judged {
  // When throttle is set, fetchJudged uses this result only if it gives up; otherwise it is
  // dropped and the request is sent again.
  Result<T> result;
  std::optional<std::chrono::seconds> throttle;
};

// The failure of a body an operation could not decode: its status, and at 200 the reason.
std::unexpected<backend::Error> UndecodedFailure(const HttpResponse& reply,
                                                 const backend::Error& decodeError) {
  std::string message = HttpStatusMessage(reply.status, reply.retryAfter);
  // At any other status the status itself explains the failure, so the decoding error is added
  // only at 200.
  if (reply.status == 200) message.append(": ").append(decodeError.message);
  return Fail(std::move(message));
}

// Both conditions must hold: a wait named on a status other than 429 is not treated as throttling.
std::optional<std::chrono::seconds> RetryAfterOf(const HttpResponse& reply) {
  if (reply.status == 429 && reply.retryAfter) return reply.retryAfter;
  return std::nullopt;
}

// Decodes a reply into an envelope and tells whether it throttles. A throttling reply fails with
// the envelope's message, or with its status when it is no envelope.
template <class Envelope>
Judged<Envelope> JudgeEnvelope(HttpResponse&& reply) {
  auto envelope = models::Decode<Envelope>(models::PadForParsing(reply.body));
  if (!envelope)
    return {.result = UndecodedFailure(reply, envelope.error()), .throttle = RetryAfterOf(reply)};
  std::optional<std::chrono::seconds> throttle;
  // The envelope's own wait comes first, then the known codes, then the HTTP status alone. With
  // ErrorCode 36 and ThrottleSeconds 0, a 429 naming 5 seconds gives 5, and a reply naming none
  // gives 1.
  if (envelope->ThrottleSeconds > 0) {
    throttle = std::chrono::seconds(envelope->ThrottleSeconds);
  } else if (std::ranges::find(kThrottleCodes, envelope->ErrorCode) != kThrottleCodes.end()) {
    throttle = RetryAfterOf(reply).value_or(kDefaultThrottleWait);
  } else {
    throttle = RetryAfterOf(reply);
  }
  if (throttle) {
    // Envelopes declare ErrorStatus either as a string or as an optional one; if constexpr
    // compiles only the branch that fits the type.
    const std::string status = [&] {
      if constexpr (std::is_same_v<decltype(envelope->ErrorStatus), std::string>) {
        return envelope->ErrorStatus;
      } else {
        return envelope->ErrorStatus.value_or("");
      }
    }();
    return {.result = Fail(status + ": " + envelope->Message), .throttle = throttle};
  }
  return {.result = std::move(envelope), .throttle = std::nullopt};
}

// The default for unixNow_; a clock passed in ClientOptions replaces it, which makes the time in
// the URLs predictable.
std::int64_t SystemUnixSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::unexpected<backend::Error> GetFailure(std::string_view url, std::string_view detail) {
  return Fail("Get \"" + std::string(url) + "\": " + std::string(detail));
}

std::unexpected<backend::Error> EnvelopeFailure(std::string_view errorStatus, std::string_view message) {
  return Fail(std::string(errorStatus) + ": " + std::string(message));
}

models::Instant InstantOf(backend::Milliseconds time) {
  // floor, unlike a plain cast, rounds down before 1970 too: -1 ms becomes second -1 plus 999 ms.
  // That keeps nanos between 0 and 999,000,000.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = time - seconds;
  return models::Instant{.seconds = seconds.time_since_epoch().count(),
                         .nanos = static_cast<std::int32_t>(millis.count() * 1'000'000)};
}

// The id arrives as text and is escaped before it joins the path; the type is a number and needs
// no escaping.
std::string ProfilePath(std::int64_t membershipType, std::string_view membershipId) {
  return "/Platform/Destiny2/" + std::to_string(membershipType) + "/Profile/" +
         EscapeKeepingUnreserved(membershipId) + "/";
}

std::string ActivityHistoryPath(std::int64_t membershipType, std::string_view membershipId,
                                std::string_view characterId) {
  return "/Platform/Destiny2/" + std::to_string(membershipType) + "/Account/" +
         EscapeKeepingUnreserved(membershipId) + "/Character/" + EscapeKeepingUnreserved(characterId) +
         "/Stats/Activities/";
}

}  // namespace

std::string GetClassTypeName(std::int64_t classType) {
  switch (classType) {
    case 0:
      return "Titan";
    case 1:
      return "Hunter";
    case 2:
      return "Warlock";
    // An unknown code still gets a label, so one odd character does not make the whole list fail.
    default:
      return "Unknown";
  }
}

// Accepts a scheme and authority with at most one trailing slash, which is dropped so that a path
// can be appended directly. A second slash, a path, a query, a fragment, user information or a
// space gives nullopt.
std::optional<std::string> ParseHttpsOrigin(std::string_view value) {
  constexpr std::string_view kScheme = "https://";
  if (!value.starts_with(kScheme)) return std::nullopt;
  std::string_view authority = value.substr(kScheme.size());
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  std::string origin(value.substr(0, kScheme.size() + authority.size()));
  // The character test above is coarse; OriginOf has the last word on whether this is an origin.
  if (!OriginOf(origin)) return std::nullopt;
  return origin;
}

std::string_view ApiOrigin() {
  // Initialized on the first call, and only once even with several threads, so later changes to
  // the variable have no effect. The returned view points into this static string and outlives the
  // callers' use of it.
  static const std::string origin = OriginFromEnvironment("QELMIRA_API_ORIGIN", kDefaultApiOrigin);
  return origin;
}

std::size_t MaxReplyBytes() {
  static const std::size_t limit = MaxReplyBytesFromEnvironment();
  return limit;
}

std::string_view SearchOrigin() {
  static const std::string origin = OriginFromEnvironment("QELMIRA_SEARCH_ORIGIN", kDefaultSearchOrigin);
  return origin;
}

BungieAPI::BungieAPI(std::string apiKey) : BungieAPI(std::move(apiKey), ClientOptions{}) {}

// Each option left empty, null or zero falls back to a default. apiOriginKey_ is computed from
// apiOrigin_, and members are initialized in the order the class declares them, so apiOrigin_ must
// stay declared first.
BungieAPI::BungieAPI(std::string apiKey, ClientOptions options)
    : apiKey_(std::move(apiKey)),
      apiOrigin_(options.apiOrigin.empty() ? std::string(ApiOrigin()) : std::move(options.apiOrigin)),
      apiOriginKey_(OriginOf(apiOrigin_).value_or("")),
      transport_(options.transport ? std::move(options.transport) : ProcessHttpClient()),
      unixNow_(options.unixNow ? std::move(options.unixNow) : UnixClock(SystemUnixSeconds)),
      definitions_(options.definitions ? std::move(options.definitions) : DefinitionCaches::Process()),
      characterDescriptions_(options.characterDescriptions ? std::move(options.characterDescriptions)
                                                           : std::make_shared<CharacterDescriptionCache>()),
      pacing_(options.pacing ? std::move(options.pacing) : RequestPacing::Process()),
      maxReplyBytes_(options.maxReplyBytes != 0 ? options.maxReplyBytes : MaxReplyBytes()) {}

std::string BungieAPI::urlTextOf(std::string_view path) const {
  // Text that contains the scheme is taken as a complete URL and used as it is. exchange makes the
  // same test to decide about the key, so the two must be changed together.
  const bool toWebApi = path.find("https://") == std::string_view::npos;
  return toWebApi ? apiOrigin_ + std::string(path) : std::string(path);
}

BungieAPI BungieAPI::WithTransport(std::shared_ptr<const Transport> transport) const {
  // The transport is swapped only in the copy; this client goes on using its own.
  BungieAPI copy = *this;
  copy.transport_ = std::move(transport);
  return copy;
}

Result<std::string> BungieAPI::Get(const backend::Context& context, std::string_view path,
                                   std::optional<Parameters> params) const {
  // No envelope is expected here: apart from a 429 that names a wait, the body is returned
  // whatever the status, and judging it is left to the caller.
  return fetchJudged<std::string>(context, path, params, [](HttpResponse&& reply) {
    const auto throttle = RetryAfterOf(reply);
    if (throttle)
      return Judged<std::string>{.result = Fail(HttpStatusMessage(reply.status, throttle)),
                                 .throttle = throttle};
    return Judged<std::string>{.result = std::move(reply.body), .throttle = std::nullopt};
  });
}

// Sends at most twice. If the first reply asks for a wait of 1 second, the origin is held and the
// loop runs again; if the second is throttled too, its failure is returned. A wait above
// kMaxThrottleWait fails at once, without a hold. The parameters stay const because the second
// sending needs them again.
template <class T, class Judge>
Result<T> BungieAPI::fetchJudged(const backend::Context& context, std::string_view path,
                                 const std::optional<Parameters>& params, const Judge& judge) const {
  const std::string origin = OriginOf(urlTextOf(path)).value_or("");
  for (int attempt = 0;; ++attempt) {
    auto reply = exchange(context, path, params);
    // A failed exchange is not repeated; only a reply that throttles leads to a second sending.
    if (!reply) return std::unexpected(reply.error());
    Judged<T> judged = judge(std::move(*reply));
    if (!judged.throttle) return std::move(judged.result);
    if (attempt > 0 || *judged.throttle > kMaxThrottleWait) {
      // A judge may report throttling alongside a usable result; it must still not pass as a
      // success.
      if (judged.result) return Fail("the web API throttled the request");
      return std::move(judged.result);
    }
    // Every request to the origin waits out the hold, this one's second sending included.
    pacing_->HoldOrigin(origin, *judged.throttle);
  }
}

Result<HttpResponse> BungieAPI::exchange(const backend::Context& context, std::string_view path,
                                         std::optional<Parameters> params) const {
  const bool toWebApi = path.find("https://") == std::string_view::npos;
  const std::string urlText = urlTextOf(path);
  Parameters parameters = std::move(params).value_or(Parameters{});
  // Changes every second, so a cache that goes by the URL does not answer with an old reply. It is
  // taken anew for the second sending and replaces a caller's parameter of the same name.
  parameters["_cacheBust"] = {std::to_string(unixNow_())};
  auto url = ReplaceQuery(urlText, EncodeParameters(parameters));
  if (!url) return std::unexpected(url.error());

  // Nothing is started for a call that has ended.
  if (auto alive = context.Err(); !alive) return GetFailure(*url, alive.error().message);
  backend::log::Default().Debug("Requesting URL", {{"url", *url}});
  // An apiOrigin given in ClientOptions does not go through ParseHttpsOrigin, so a URL without a
  // scheme can get this far.
  if (!HasScheme(*url)) return GetFailure(*url, "unsupported protocol scheme \"\"");

  // Redirects are followed here rather than by the transport, so that the key is sent only while
  // the request stays on the web API origin. The time limit covers the whole chain, from the first
  // sending: the wait for the first turn does not count against it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string hop = *std::move(url);
  for (int redirects = 0;; ++redirects) {
    const std::optional<std::string> hopOrigin = OriginOf(hop);
    const bool onWebApi = hopOrigin == apiOriginKey_;
    // Each hop waits for its own origin, which a redirect may have changed; only hops to the web
    // API take a pacing slot as well.
    if (auto held = pacing_->AwaitOrigin(context, hopOrigin.value_or("")); !held) {
      return GetFailure(hop, held.error().message);
    }
    if (onWebApi) {
      if (auto paced = pacing_->AwaitSlot(context); !paced) return GetFailure(hop, paced.error().message);
    }
    // Set once, after the first waits. Waits before later hops do count: if the first hop took 4
    // seconds, 11 remain for everything after it.
    if (!deadline) deadline = std::chrono::steady_clock::now() + kTimeLimit;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // Checked before sending, so the transport is not handed a zero or negative timeout.
    if (remaining.count() <= 0) return GetFailure(hop, "the time limit of 15 seconds ran out");
    HttpRequest request{
        .url = hop, .headers = {}, .timeout = remaining, .context = context, .maxBodyBytes = maxReplyBytes_};
    request.headers.emplace_back("User-Agent", kUserAgent);
    // Both tests matter: the call must have begun as a web API path, and this hop must still be on
    // that origin. A redirect elsewhere goes without the key, and so does a call made with a
    // complete URL.
    if (toWebApi && onWebApi) request.headers.emplace_back("x-api-key", apiKey_);

    backend::metrics::UpstreamRequest counted(context.Endpoint());
    auto response = transport_->Exchange(request);
    if (!response) return GetFailure(hop, response.error().message);
    counted.Answered(response->status, response->body.size());
    // A redirect status that names no target cannot be followed, so it is returned like any other
    // reply.
    if (!IsRedirect(response->status) || response->redirectTo.empty()) return response;
    // redirects is 0 at the first reply, so ten redirects are followed and the eleventh reply
    // fails if it is one more.
    if (redirects == kMaxRedirects) return GetFailure(hop, "stopped after 10 redirects");
    // From here on failures name the hop reached, not the URL first asked for.
    hop = std::move(response->redirectTo);
  }
}

template <class Envelope>
Result<Envelope> BungieAPI::fetchEnvelope(const backend::Context& context, const std::string& path,
                                          std::optional<Parameters> params) const {
  // Passing a judge with the envelope type built in lets fetchJudged stay unaware of envelopes.
  return fetchJudged<Envelope>(context, path, params, &JudgeEnvelope<Envelope>);
}

// Throttling has already been handled by fetchJudged when the envelope arrives, so only the
// verdict in ErrorStatus is left to check before the payload is moved out.
template <class T>
Result<T> BungieAPI::fetchPayload(const backend::Context& context, const std::string& path,
                                  std::optional<Parameters> params) const {
  auto envelope = fetchEnvelope<CheckedResponse<T>>(context, path, std::move(params));
  if (!envelope) return std::unexpected(envelope.error());
  // An envelope without "ErrorStatus" carries no verdict; one that names anything but success fails.
  if (const std::optional<std::string>& status = envelope->ErrorStatus; status && *status != "Success") {
    return EnvelopeFailure(*status, envelope->Message);
  }
  return std::move(envelope->Response);
}

Result<DestinyResponse<models::DestinyProfileResponse>> BungieAPI::RequestProfileRaw(
    const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
    std::span<const std::int64_t> components) const {
  Parameters params;
  // Indexing creates the list on first use, so an empty span sends no "components" parameter at
  // all.
  for (const std::int64_t component : components) params["components"].push_back(std::to_string(component));
  auto envelope = fetchEnvelope<DestinyResponse<models::DestinyProfileResponse>>(
      context, ProfilePath(membershipType, membershipId), std::move(params));
  if (!envelope) return std::unexpected(envelope.error());
  // Stricter than fetchPayload: ErrorStatus is not optional in this envelope, so a reply without
  // one fails as well.
  if (envelope->ErrorStatus != "Success") return EnvelopeFailure(envelope->ErrorStatus, envelope->Message);
  return envelope;
}

// For callers that need only the payload; RequestProfileRaw has already refused any status but
// success.
Result<models::DestinyProfileResponse> BungieAPI::RequestProfile(
    const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
    std::span<const std::int64_t> components) const {
  auto envelope = RequestProfileRaw(context, membershipType, membershipId, components);
  if (!envelope) return std::unexpected(envelope.error());
  return std::move(envelope->Response);
}

Result<models::DestinyManifest> BungieAPI::RequestManifest(const backend::Context& context) const {
  return fetchPayload<models::DestinyManifest>(context, "/Platform/Destiny2/Manifest/", std::nullopt);
}

// Costs a manifest request on each call. A caller that reads several tables can fetch the manifest
// once and use the overload that takes it.
Result<std::string> BungieAPI::RequestDefinitionTable(const backend::Context& context,
                                                      std::string_view tableName) const {
  auto manifest = RequestManifest(context);
  if (!manifest) {
    ConsoleError("Unable to get manifest");
    return std::unexpected(manifest.error());
  }
  return RequestDefinitionTable(context, *manifest, tableName);
}

Result<std::string> BungieAPI::RequestDefinitionTable(const backend::Context& context,
                                                      const models::DestinyManifest& manifest,
                                                      std::string_view tableName) const {
  const auto& byLanguage = manifest.JsonWorldComponentContentPaths;
  const auto english = byLanguage.find("en");
  if (english != byLanguage.end()) {
    const auto path = english->second.find(std::string(tableName));
    // An empty path counts as missing; otherwise the request would go to the bare API origin.
    if (path != english->second.end() && !path->second.empty()) {
      // A table is no envelope: a reply other than a success is told by its status alone.
      return fetchJudged<std::string>(context, path->second, std::nullopt, [](HttpResponse&& reply) {
        const auto throttle = RetryAfterOf(reply);
        if (throttle || reply.status < 200 || reply.status > 299) {
          return Judged<std::string>{.result = Fail(HttpStatusMessage(reply.status, reply.retryAfter)),
                                     .throttle = throttle};
        }
        return Judged<std::string>{.result = std::move(reply.body), .throttle = std::nullopt};
      });
    }
  }
  // Reached when the language, the table or its path is missing; no request has been sent by this
  // overload then.
  return Fail("the manifest names no English content path for " + std::string(tableName));
}

Result<std::vector<ListCharactersResourceResponseItem>> BungieAPI::RequestCharacterDescriptions(
    const backend::Context& context, std::int64_t membershipType, std::string_view membershipId) const {
  auto profile = RequestProfile(context, membershipType, membershipId, kCharactersComponent);
  if (!profile) {
    backend::log::Default().Error("Error requesting profile",
                                  {{"error", profile.error()}, {"membershipId", std::string(membershipId)}});
    return std::unexpected(profile.error());
  }
  const auto& characters = profile->Characters.Data;
  if (!characters) {
    // The log field takes raw JSON, so a profile that cannot be written is logged as null instead
    // of breaking the entry.
    auto written = models::WriteJson(*profile);
    backend::log::Default().Warn(
        "Characters data in profile response is empty",
        {{"profile", backend::log::RawJson{written ? *std::move(written) : std::string("null")}}});
    // Absent data is an empty list, not an error, and it is not stored, so the next call does not
    // find this emptiness in the cache.
    return std::vector<ListCharactersResourceResponseItem>{};
  }
  std::vector<ListCharactersResourceResponseItem> items;
  items.reserve(characters->size());
  for (const auto& [characterId, character] : *characters) {
    items.push_back(
        {.CharacterId = std::to_string(characterId), .Description = GetClassTypeName(character.ClassType)});
  }
  // Reached only with real character data, so failures never replace what the cache holds.
  characterDescriptions_->Store(membershipType, membershipId, items);
  return items;
}

Result<std::vector<ListCharactersResourceResponseItem>> BungieAPI::CharacterDescriptionsFor(
    const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
    std::span<const std::string> selected) const {
  // A hit is answered without a request. On a miss all characters are requested, not just the
  // selected ones, and the cache is filled for the next call.
  if (auto held = characterDescriptions_->Find(membershipType, membershipId, selected)) return *held;
  return RequestCharacterDescriptions(context, membershipType, membershipId);
}

Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>> BungieAPI::RequestCharacterActivityHistory(
    const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
    std::string_view characterId, std::int64_t activityMode, std::int64_t page) const {
  Parameters params{{"page", {std::to_string(page)}}, {"count", {std::string(kPageSize)}}};
  // Mode 0 means no filter here: the parameter is left out instead of being sent as 0.
  if (activityMode != 0) params["mode"] = {std::to_string(activityMode)};
  auto payload = fetchPayload<models::DestinyActivityHistoryResults>(
      context, ActivityHistoryPath(membershipType, membershipId, characterId), std::move(params));
  if (!payload) return std::unexpected(payload.error());
  return std::move(payload->Activities);
}

std::size_t RowLimit() {
  // The lambda runs once, on the first call, so a bad value is logged a single time and the limit
  // stays fixed for the process.
  static const std::size_t limit = [] {
    const auto value = backend::environment::Process("QELMIRA_ROW_LIMIT");
    if (!value) return kDefaultRowLimit;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(value->c_str(), &end, 10);
    // "0", "12x" and "-3" fall back to the default. An empty text parses as 0, and that test
    // stands before front(), which needs at least one character.
    if (*end != '\0' || parsed == 0 || value->front() == '-') {
      backend::log::Default().Error("Ignoring a row limit that is not a positive number",
                                    {{"variable", std::string("QELMIRA_ROW_LIMIT")}, {"value", *value}});
      return kDefaultRowLimit;
    }
    return static_cast<std::size_t>(parsed);
  }();
  return limit;
}

std::unexpected<backend::Error> RowLimitFailure(std::size_t limit) {
  return Fail("the query would hold more than " + std::to_string(limit) + " rows, the row limit");
}

HistoryPages::HistoryPages(const BungieAPI& client, HistoryKey key, WalkBounds bounds)
    : client_(client), key_(std::move(key)), bounds_(std::move(bounds)) {}

// Fetches one page and enforces the bounds of the walk. seen_ carries over from call to call, so
// one object must serve a single walk.
Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>> HistoryPages::Read(std::int64_t page) {
  // Asked before each page, so a cancelled walk stops without another request.
  if (auto alive = bounds_.context.Err(); !alive) return std::unexpected(alive.error());
  auto activities = client_.RequestCharacterActivityHistory(
      bounds_.context, key_.membershipType, key_.membershipId, key_.characterId, key_.activityMode, page);
  // Counted before the result is examined, so a failed request counts too.
  ++pagesRead_;
  if (!activities) return activities;
  bool anyNew = false;
  // insert stands left of the || because it must run for each activity; the other way round, ids
  // after the first new one would not be recorded.
  for (const auto& activity : *activities)
    anyNew = seen_.insert(activity.ActivityDetails.InstanceId).second || anyNew;
  // A service that repeats its last page would otherwise keep the walk going without end. One new
  // id is enough to pass, and an empty page passes because it marks the end.
  if (!activities->empty() && !anyNew) {
    return Fail("page " + std::to_string(page) + " holds only activities already read");
  }
  // Counts distinct ids over all pages, including activities outside the range. With a limit of
  // 500, two full pages of 250 pass and one more new id fails.
  if (seen_.size() > bounds_.rowLimit) return RowLimitFailure(bounds_.rowLimit);
  return activities;
}

Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>>
BungieAPI::RequestCharacterActivityHistoryForRange(std::int64_t membershipType, std::string_view membershipId,
                                                   std::string_view characterId, std::int64_t activityMode,
                                                   const backend::TimeRange& range,
                                                   const WalkBounds& bounds) const {
  const models::Instant from = InstantOf(range.from);
  const models::Instant to = InstantOf(range.to);
  // Created anew for each walk, so the ids already seen start out empty.
  HistoryPages pages(*this,
                     {.membershipType = membershipType,
                      .membershipId = std::string(membershipId),
                      .characterId = std::string(characterId),
                      .activityMode = activityMode},
                     bounds);
  std::vector<models::DestinyHistoricalStatsPeriodGroup> inRange;
  // Ends on an empty page, on an activity before the range, or on a failure from Read, in which
  // case the rows gathered so far are dropped.
  for (std::int64_t page = 0;; ++page) {
    auto activities = pages.Read(page);
    if (!activities) return std::unexpected(activities.error());
    if (activities->empty()) return inRange;
    // Pages run from the newest activity to the oldest: the first one before `from` ends the walk.
    for (auto& activity : *activities) {
      if (activity.Period < from) return inRange;
      // Newer than the range, so older ones that fit may still follow. For 10:00 to 12:00, an
      // activity at 13:00 is skipped, 11:00 is kept and 09:00 ends the walk; both bounds are
      // inclusive.
      if (activity.Period > to) continue;
      inRange.push_back(std::move(activity));
    }
  }
}

// The group requests (groups.cc) read their replies through the same helper.
template Result<models::SearchResultOfGroupMember> BungieAPI::fetchPayload(const backend::Context&,
                                                                           const std::string&,
                                                                           std::optional<Parameters>) const;
// The template's body is visible only in this source file, so a payload type used from another one
// needs its own instantiation here or linking fails.
template Result<models::GroupResponse> BungieAPI::fetchPayload(const backend::Context&, const std::string&,
                                                               std::optional<Parameters>) const;
template Result<models::GetGroupsForMemberResponse> BungieAPI::fetchPayload(const backend::Context&,
                                                                            const std::string&,
                                                                            std::optional<Parameters>) const;

}  // namespace bungieApi
