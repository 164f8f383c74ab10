#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/log.h"
#include "pkg/bungieApi/bungieApi.h"
#include "tests/support/https_double.h"
#include "tests/support/log_capture.h"
#include "tests/support/replies.h"

namespace bungieApi::testing {

inline constexpr std::string_view kApiKey = "secret-key-0123";
inline constexpr std::int64_t kNow = 1700000000;

using CapturedLog = testsupport::LogCapture;

// A client of the double's origin, trusting its CA, with the clock stopped at kNow.
inline BungieAPI ClientOf(const testsupport::HttpsDouble& server, std::string apiKey = std::string(kApiKey)) {
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  return BungieAPI(
      std::move(apiKey),
      ClientOptions{.apiOrigin = server.Origin(), .transport = nullptr, .unixNow = [] { return kNow; }});
}

inline testsupport::Reply Json(std::string body) {
  testsupport::Reply reply;
  reply.body = std::move(body);
  return reply;
}

}  // namespace bungieApi::testing
