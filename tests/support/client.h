#pragma once

// The web API client as the tests make it: pointed at an HTTPS double, its clock stopped, and
// the lookups that tests make of the caches it fills.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/context.h"
#include "backend/result.h"
#include "pkg/bungieApi/bungieApi.h"
#include "tests/support/https_double.h"

namespace testsupport {

inline constexpr std::string_view kApiKey = "secret-key-0123";
inline constexpr std::int64_t kNow = 1700000000;

// A client of the double's origin, trusting its CA, with the clock stopped at kNow unless
// `options` sets one; `options.apiOrigin` is the double's.
inline bungieApi::BungieAPI ClientOf(const HttpsDouble& server, std::string apiKey = std::string(kApiKey),
                                     bungieApi::ClientOptions options = {}) {
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  options.apiOrigin = server.Origin();
  if (!options.unixNow) options.unixNow = [] { return kNow; };
  return bungieApi::BungieAPI(std::move(apiKey), std::move(options));
}

// The life of a test's own lookup: long enough for any fill a test serves, and bounded, so that
// a fill that never ends fails the test instead of hanging it.
inline backend::CancelSource LookupCall() {
  return backend::CancelSource(std::chrono::steady_clock::now() + std::chrono::seconds(30));
}

// The tables after the client's fill (one is run when due), then the named lookup.
inline std::optional<std::string> ActivityNameOf(const bungieApi::BungieAPI& client, std::int64_t hash) {
  const auto name = client.AwaitDefinitions(LookupCall().context()).ActivityName(hash);
  if (!name) return std::nullopt;
  return std::string(*name);
}
inline std::optional<models::DestinyActivityModeDefinition> ModeDefinitionOf(
    const bungieApi::BungieAPI& client, std::int64_t modeType) {
  const auto tables = client.AwaitDefinitions(LookupCall().context());
  const auto* definition = tables.ModeDefinition(modeType);
  if (definition == nullptr) return std::nullopt;
  return *definition;
}

// The status of each table's latest fill, after running one when due.
inline backend::Result<> ActivityTableStatus(const bungieApi::BungieAPI& client) {
  (void)client.AwaitDefinitions(LookupCall().context());
  return client.Definitions()->ActivityStatus();
}
inline backend::Result<> ModeTableStatus(const bungieApi::BungieAPI& client) {
  (void)client.AwaitDefinitions(LookupCall().context());
  return client.Definitions()->ActivityModeStatus();
}

}  // namespace testsupport
