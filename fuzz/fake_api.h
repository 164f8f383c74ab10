#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_oracle.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/transport.h"
#include "tests/support/log_capture.h"

// A web API client whose transport answers from the fuzz input instead of the network.
namespace fuzz {

inline constexpr std::string_view kApiOrigin = "https://api.test";
inline constexpr std::string_view kApiKey = "fuzz-api-key";
inline constexpr double kUnpacedRate = 1e9;  // requests per second

class FakeTransport final : public bungieApi::Transport {
 public:
  // `answer` picks the body for each requested URL.
  using Answer = std::function<std::string(std::string_view url)>;
  explicit FakeTransport(Answer answer) : answer_(std::move(answer)) {}

  backend::Result<bungieApi::HttpResponse> Exchange(const bungieApi::HttpRequest& request) const override {
    RequireKeyOnlyForApiOrigin(request);
    return bungieApi::HttpResponse{.status = 200, .body = answer_(request.url), .redirectTo = {}};
  }

 private:
  // Whatever the reply names as a path, the key goes to the web API origin alone. (A complete
  // URL is used as given, so a content path such as "http://host/?https://" is fetched as is.)
  static void RequireKeyOnlyForApiOrigin(const bungieApi::HttpRequest& request) {
    bool keyed = false;
    for (const auto& [name, value] : request.headers) {
      keyed = keyed || EqualsIgnoringCase(name, "x-api-key");
    }
    if (!keyed) return;
    const std::string_view url = request.url;
    const bool apiOrigin = url.starts_with(kApiOrigin) &&
                           (url.size() == kApiOrigin.size() ||
                            std::string_view("/?#").find(url[kApiOrigin.size()]) != std::string_view::npos);
    Require(apiOrigin, "the key goes to the web API origin only");
  }

  static bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    }
    return true;
  }

  Answer answer_;
};

// The run's one client, answering through `answer` until the next call. Making a client for
// every input (its origin parsed, its pacing and caches made) cost as much as its requests; the
// client's caches are filled by requests these targets never read from them.
inline const bungieApi::BungieAPI& FakeClient(FakeTransport::Answer answer) {
  static FakeTransport::Answer current;
  static const bungieApi::BungieAPI client(
      std::string(kApiKey),
      {.apiOrigin = std::string(kApiOrigin),
       .transport = std::make_shared<FakeTransport>([](std::string_view url) { return current(url); }),
       .unixNow = [] { return std::int64_t{1700000000}; },
       // Unpaced and never held: the fuzzer asks thousands of replies a second, and a throttling
       // reply would otherwise make it wait.
       .pacing = std::make_shared<bungieApi::RequestPacing>(kUnpacedRate,
                                                            bungieApi::RequestPacing::Holds::Ignored)});
  current = std::move(answer);
  return client;
}

using LogCapture = testsupport::LineSink;

inline std::shared_ptr<LogCapture> CaptureLog() {
  auto capture = std::make_shared<LogCapture>();
  backend::log::Default().Reset(capture);
  return capture;
}

}  // namespace fuzz
