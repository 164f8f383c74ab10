#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "backend/environment.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/pacing.h"
#include "pkg/query/history.h"
#include "pkg/query/paging.h"
#include "pkg/store/location.h"

namespace plugin {

// The process's settings, read once when it starts and handed down to what they set. An
// administrator sets them as keys of grafana.ini's [plugin.tarrowin-qelmira-datasource] section,
// which Grafana passes on as GF_PLUGIN_<KEY> (api_rate as GF_PLUGIN_API_RATE, and so on). The
// QELMIRA_<KEY> names are development overrides: where one is set it wins over the section's key.
struct Settings {
  std::string apiOrigin{bungieApi::kDefaultApiOrigin};        // QELMIRA_API_ORIGIN only
  std::string searchOrigin{bungieApi::kDefaultSearchOrigin};  // QELMIRA_SEARCH_ORIGIN only
  // api_rate: the most requests to the web API in any one-second window
  std::size_t apiRate = static_cast<std::size_t>(bungieApi::RequestPacing::kDefaultRate);
  std::size_t maxReplyBytes = bungieApi::kDefaultMaxReplyBytes;  // max_reply_bytes
  std::size_t rowLimit = query::kDefaultRowLimit;                // row_limit
  std::size_t pagesInFlight = query::kPagesInFlight;             // pages_in_flight: per walk
  std::size_t historyCacheBytes = query::kDefaultHeldBytes;      // history_cache_bytes
  // ca_file: the certificates the HTTPS client trusts (SSL_CERT_FILE, where set, wins); empty:
  // the distribution's.
  std::string caFile;
  // cache_dir and cache_max_bytes: where the store on disk lives ("off": none) and its size bound.
  store::Settings store;
};

// Reads every setting through `variable`. A value that cannot be used is logged, naming its
// variable, and the default stands in for it.
Settings ReadSettings(const backend::environment::Reader& variable);

// The process's one store, opened once at start, before any query: null when the settings turn
// it off or it cannot be used, in which case one warn line says why and the plugin runs from
// memory. A disk that later refuses writes also gets one warn line.
std::shared_ptr<store::Store> OpenProcessStore(const store::Settings& settings);

}  // namespace plugin
