#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/result.h"

namespace bungieApi {

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{};  // for the whole exchange, body included
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string redirectTo;  // the absolute target of a Location header; empty when there is none
};

// One GET exchange over HTTPS. Redirects are not followed here: the client follows them itself so
// that it can decide, hop by hop, which headers go along.
class Transport {
 public:
  virtual ~Transport() = default;
  // Fails with the transport's own message (connection, TLS, time limit, a body cut short).
  virtual backend::Result<HttpResponse> Exchange(const HttpRequest& request) const = 0;
};

// The process's one HTTP client (libcurl): safe for concurrent use, reuses connections and TLS
// sessions, asks for compressed replies, verifies certificates against SSL_CERT_FILE when that is
// set, takes proxies from the environment and keeps no cookies.
std::shared_ptr<const Transport> ProcessHttpClient();

}  // namespace bungieApi
