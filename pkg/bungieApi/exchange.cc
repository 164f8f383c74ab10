// The client itself: its wiring, the origins, and one exchange with its redirects and pacing.
#include "pkg/bungieApi/exchange.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "backend/log.h"
#include "backend/metrics.h"
#include "models/json.h"
#include "models/write_json.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/console.h"
#include "pkg/bungieApi/http_status.h"

namespace bungieApi {
namespace {

using backend::Fail;
using backend::Result;

constexpr auto kTimeLimit = std::chrono::seconds(15);
constexpr int kMaxRedirects = 10;
// Names the plugin and its version to every service it asks.
constexpr std::string_view kUserAgent = QELMIRA_USER_AGENT;
std::int64_t SystemUnixSeconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count();
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Get "<url>": <detail>", keeping the detail's cause.
std::unexpected<backend::Error> GetFailure(std::string_view url, const backend::Error& detail) {
  return backend::Wrap("Get \"" + std::string(url) + "\"", detail);
}

}  // namespace

std::optional<std::string> ParseHttpsOrigin(std::string_view value) {
  constexpr std::string_view kScheme = "https://";
  if (!value.starts_with(kScheme)) return std::nullopt;
  std::string_view authority = value.substr(kScheme.size());
  if (authority.ends_with('/')) authority.remove_suffix(1);
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return std::nullopt;
  std::string origin(value.substr(0, kScheme.size() + authority.size()));
  if (!OriginOf(origin)) return std::nullopt;
  return origin;
}

BungieAPI::BungieAPI(std::string apiKey) : BungieAPI(std::move(apiKey), ClientOptions{}) {}

BungieAPI::BungieAPI(std::string apiKey, ClientOptions options)
    : apiKey_(std::move(apiKey)),
      apiOrigin_(options.apiOrigin.empty() ? std::string(kDefaultApiOrigin) : std::move(options.apiOrigin)),
      apiOriginKey_(OriginOf(apiOrigin_).value_or("")),
      transport_(options.transport ? std::move(options.transport) : ProcessHttpClient()),
      unixNow_(options.unixNow ? std::move(options.unixNow) : UnixClock(SystemUnixSeconds)),
      definitions_(options.definitions ? std::move(options.definitions) : DefinitionCaches::Process()),
      characterDescriptions_(options.characterDescriptions ? std::move(options.characterDescriptions)
                                                           : std::make_shared<CharacterDescriptionCache>()),
      pacing_(options.pacing ? std::move(options.pacing) : RequestPacing::Process()),
      maxReplyBytes_(options.maxReplyBytes != 0 ? options.maxReplyBytes : kDefaultMaxReplyBytes),
      searchOrigin_(options.searchOrigin.empty() ? std::string(kDefaultSearchOrigin)
                                                 : std::move(options.searchOrigin)) {}

std::string BungieAPI::urlTextOf(std::string_view path) const {
  const bool toWebApi = path.find("https://") == std::string_view::npos;
  return toWebApi ? apiOrigin_ + std::string(path) : std::string(path);
}

BungieAPI BungieAPI::WithTransport(std::shared_ptr<const Transport> transport) const {
  BungieAPI copy = *this;
  copy.transport_ = std::move(transport);
  return copy;
}

Result<std::string> BungieAPI::Get(const backend::Context& context, std::string_view path,
                                   std::optional<Parameters> params) const {
  // The body whatever its status; only a throttling 429 is judged.
  return fetchJudged<std::string>(context, path, params, [](HttpResponse&& reply) {
    const auto throttle = RetryAfterOf(reply);
    if (throttle)
      return Judged<std::string>{
          .result = Fail(HttpStatusMessage(reply.status, throttle), backend::Cause::Throttled),
          .throttle = throttle};
    return Judged<std::string>{.result = std::move(reply.body), .throttle = std::nullopt};
  });
}

Result<HttpResponse> BungieAPI::exchange(const backend::Context& context, std::string_view path,
                                         std::optional<Parameters> params) const {
  const bool toWebApi = path.find("https://") == std::string_view::npos;
  const std::string urlText = urlTextOf(path);
  Parameters parameters = std::move(params).value_or(Parameters{});
  parameters["_cacheBust"] = {std::to_string(unixNow_())};
  // A path of plain bytes on the web API's origin (every path the client makes itself) needs no
  // parser: it cannot fail to parse nor lead elsewhere, and the origin is the one read at start.
  const bool plain = toWebApi && !apiOriginKey_.empty() && ExtendsOrigin(apiOrigin_, path);
  const std::string query = EncodeParameters(parameters);
  auto url = plain ? WithQuery(urlText, query) : ReplaceQuery(urlText, query);
  if (!url) return std::unexpected(url.error());

  // Nothing is started for a call that has ended.
  if (auto alive = context.Err(); !alive) return GetFailure(*url, alive.error());
  backend::log::Default().Debug("Requesting URL", {{"url", *url}});
  if (!HasScheme(*url))
    return GetFailure(*url,
                      {.message = "unsupported protocol scheme \"\"", .cause = backend::Cause::Internal});

  // Redirects are followed here rather than by the transport, so that the key is sent only while
  // the request stays on the web API origin. The time limit covers the whole chain, from the first
  // sending: the wait for the first turn does not count against it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string hop = *std::move(url);
  for (int redirects = 0;; ++redirects) {
    const std::optional<std::string> hopOrigin = redirects == 0 && plain ? apiOriginKey_ : OriginOf(hop);
    const bool onWebApi = hopOrigin == apiOriginKey_;
    if (auto held = pacing_->AwaitOrigin(context, hopOrigin.value_or("")); !held) {
      return GetFailure(hop, held.error());
    }
    std::optional<RequestPacing::Slot> slot;
    if (onWebApi) {
      auto paced = pacing_->AwaitSlot(context);
      if (!paced) return GetFailure(hop, paced.error());
      slot.emplace(std::move(*paced));
    }
    if (!deadline) deadline = std::chrono::steady_clock::now() + kTimeLimit;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0)
      return GetFailure(
          hop, {.message = "the time limit of 15 seconds ran out", .cause = backend::Cause::Timeout});
    HttpRequest request{
        .url = hop, .headers = {}, .timeout = remaining, .context = context, .maxBodyBytes = maxReplyBytes_};
    if (slot) request.sending = [&slot] { slot->Sent(); };
    request.headers.emplace_back("User-Agent", kUserAgent);
    if (toWebApi && onWebApi) request.headers.emplace_back("x-api-key", apiKey_);

    backend::metrics::UpstreamRequest counted(context.Endpoint());
    auto response = transport_->Exchange(request);
    if (!response) return GetFailure(hop, response.error());
    counted.Answered(response->status, response->body.size());
    if (!IsRedirect(response->status) || response->redirectTo.empty()) return response;
    if (redirects == kMaxRedirects)
      return GetFailure(hop, {.message = "stopped after 10 redirects", .cause = backend::Cause::Transport});
    hop = std::move(response->redirectTo);
  }
}

}  // namespace bungieApi
