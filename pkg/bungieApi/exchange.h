#pragma once

// The client's exchange and its one envelope check, shared by the files of each concern
// (profile.cc, history_pages.cc, definitions.cc). Not for use outside the client.

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "backend/result.h"
#include "models/envelope.h"
#include "models/json.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/http_status.h"
#include "pkg/bungieApi/transport.h"

namespace bungieApi {

// A reply as an operation judges it: its result, and the wait it asks for when it throttles.
template <class T>
struct Judged {
  backend::Result<T> result;
  std::optional<std::chrono::seconds> throttle;
};

// The web API's codes for a caller over its request limits.
inline constexpr std::array<std::int64_t, 4> kThrottleCodes{31, 35, 36, 37};
// What a throttling envelope that names no time of its own is taken to ask for.
inline constexpr std::chrono::seconds kDefaultThrottleWait{1};

inline std::optional<std::chrono::seconds> RetryAfterOf(const HttpResponse& reply) {
  if (reply.status == 429 && reply.retryAfter) return reply.retryAfter;
  return std::nullopt;
}

// What an HTTP status that fails an operation says of its cause; a 2xx one failed on its body.
inline backend::Cause CauseOfStatus(long status) {
  if (status == 429) return backend::Cause::Throttled;
  if (status >= 500) return backend::Cause::Unavailable;
  if (status >= 200 && status <= 299) return backend::Cause::Transport;
  return backend::Cause::Rejected;
}

// The failure of a body an operation could not decode: its status, and at 200 the reason.
inline std::unexpected<backend::Error> UndecodedFailure(const HttpResponse& reply,
                                                        const backend::Error& decodeError) {
  std::string message = HttpStatusMessage(reply.status, reply.retryAfter);
  if (reply.status == 200) message.append(": ").append(decodeError.message);
  return backend::Fail(std::move(message), CauseOfStatus(reply.status));
}

// The web API's code for its maintenance ("SystemDisabled").
inline constexpr std::int64_t kSystemDisabledCode = 5;

// "<ErrorStatus>: <Message>", caused by throttling, by the web API being down (its maintenance,
// or an envelope sent with a 5xx status), or else by its refusal of this request.
template <class T>
std::unexpected<backend::Error> EnvelopeFailure(const models::DestinyResponse<T>& envelope, long status,
                                                bool throttled) {
  backend::Cause cause = backend::Cause::Rejected;
  if (throttled) {
    cause = backend::Cause::Throttled;
  } else if (envelope.ErrorCode == kSystemDisabledCode || status >= 500) {
    cause = backend::Cause::Unavailable;
  }
  return backend::Fail(envelope.ErrorStatus.value_or("") + ": " + envelope.Message, cause);
}

// The one envelope check: decodes a reply into its envelope and tells whether it throttles. A
// throttling reply fails with the envelope's message, or with its status when it is no envelope;
// an envelope that names a status other than "Success" fails with it, and one that names none is
// judged by `absent`.
template <class T>
Judged<models::DestinyResponse<T>> JudgeEnvelope(HttpResponse&& reply, AbsentStatus absent) {
  auto envelope = models::Decode<models::DestinyResponse<T>>(models::PadForParsing(reply.body));
  if (!envelope)
    return {.result = UndecodedFailure(reply, envelope.error()), .throttle = RetryAfterOf(reply)};
  std::optional<std::chrono::seconds> throttle;
  if (envelope->ThrottleSeconds > 0) {
    throttle = std::chrono::seconds(envelope->ThrottleSeconds);
  } else if (std::ranges::find(kThrottleCodes, envelope->ErrorCode) != kThrottleCodes.end()) {
    throttle = RetryAfterOf(reply).value_or(kDefaultThrottleWait);
  } else {
    throttle = RetryAfterOf(reply);
  }
  if (throttle) return {.result = EnvelopeFailure(*envelope, reply.status, true), .throttle = throttle};
  const std::optional<std::string>& status = envelope->ErrorStatus;
  const bool passes = status ? *status == "Success" : absent == AbsentStatus::Succeeds;
  if (!passes) return {.result = EnvelopeFailure(*envelope, reply.status, false), .throttle = std::nullopt};
  return {.result = std::move(envelope), .throttle = std::nullopt};
}

// The rule for a reply that is no envelope (a definition table): a status other than a success
// fails with the status alone.
inline Judged<std::string> JudgeTable(HttpResponse&& reply) {
  const auto throttle = RetryAfterOf(reply);
  if (throttle || reply.status < 200 || reply.status > 299) {
    return {.result =
                backend::Fail(HttpStatusMessage(reply.status, reply.retryAfter), CauseOfStatus(reply.status)),
            .throttle = throttle};
  }
  return {.result = std::move(reply.body), .throttle = std::nullopt};
}

template <class T, class Judge>
backend::Result<T> BungieAPI::fetchJudged(const backend::Context& context, std::string_view path,
                                          const std::optional<Parameters>& params, const Judge& judge) const {
  for (int attempt = 0;; ++attempt) {
    auto reply = exchange(context, path, params);
    if (!reply) return std::unexpected(reply.error());
    Judged<T> judged = judge(std::move(*reply));
    if (!judged.throttle) return std::move(judged.result);
    if (attempt > 0 || *judged.throttle > kMaxThrottleWait) {
      if (judged.result) return backend::Fail("the web API throttled the request", backend::Cause::Throttled);
      return std::move(judged.result);
    }
    // Every request to the origin waits out the hold, this one's second sending included.
    pacing_->HoldOrigin(OriginOf(urlTextOf(path)).value_or(""), *judged.throttle);
  }
}

template <class T>
backend::Result<models::DestinyResponse<T>> BungieAPI::fetchEnvelope(const backend::Context& context,
                                                                     const std::string& path,
                                                                     std::optional<Parameters> params,
                                                                     AbsentStatus absent) const {
  return fetchJudged<models::DestinyResponse<T>>(context, path, params, [absent](HttpResponse&& reply) {
    return JudgeEnvelope<T>(std::move(reply), absent);
  });
}

}  // namespace bungieApi
