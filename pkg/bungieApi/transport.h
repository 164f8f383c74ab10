#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/context.h"
#include "backend/result.h"

namespace bungieApi {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{};  // for the whole exchange, body included
  // The call the exchange serves: once it ends, nothing is sent and a transfer under way is
  // aborted, failing with the context's reason.
  backend::Context context;
  // The most bytes of decoded body taken in; past it the transfer is aborted and fails.
  std::size_t maxBodyBytes = std::numeric_limits<std::size_t>::max();
  // Called as the request goes out, connected and just before its first byte (again when it is
  // sent anew on another connection), for the pacing to count it from then. A transport that
  // cannot tell leaves it uncalled.
  std::function<void()> sending;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string redirectTo;  // the absolute target of a Location header; empty when there is none
  std::optional<std::chrono::seconds> retryAfter;  // a Retry-After header, as a wait from now
};

// The failure of a body that grows past HttpRequest::maxBodyBytes, naming the limit.
std::string BodyLimitMessage(std::size_t maxBodyBytes);

// One GET exchange over HTTPS. Redirects are not followed here: the client follows them itself so
// that it can decide, hop by hop, which headers go along.
class Transport {
 public:
  virtual ~Transport() = default;
  // Fails with the transport's own message (connection, TLS, time limit, a body cut short or too
  // large), or with the reason the request's context ended.
  virtual backend::Result<HttpResponse> Exchange(const HttpRequest& request) const = 0;
};

// An HTTP client (libcurl): safe for concurrent use, reuses connections and TLS sessions, asks
// for compressed replies, verifies certificates against SSL_CERT_FILE when that is set, else
// against `caFile` when given, else the distribution's (FindTrustStore); takes proxies from the
// environment (HTTPS_PROXY, NO_PROXY) and keeps no cookies. Never destroyed.
std::shared_ptr<const Transport> NewHttpClient(std::string caFile = {});
// The one client of those not given another: no CA file of its own.
std::shared_ptr<const Transport> ProcessHttpClient();

}  // namespace bungieApi
