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

// The one character history the paging tests walk, and the instant its newest activity starts.
inline constexpr std::string_view kHistoryPath =
    "/Platform/Destiny2/3/Account/4611/Character/2305/Stats/Activities/";
inline constexpr std::int64_t kNewest = 1704067200;  // 2024-01-01T00:00:00Z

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
