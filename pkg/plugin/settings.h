#pragma once

#include <cstddef>
#include <string>

#include "backend/environment.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/pacing.h"
#include "pkg/query/history.h"
#include "pkg/query/paging.h"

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
  std::size_t maxReplyBytes = bungieApi::kDefaultMaxReplyBytes;        // max_reply_bytes
  std::size_t rowLimit = query::kDefaultRowLimit;                      // row_limit
  std::size_t pagesInFlight = query::kPagesInFlight;                   // pages_in_flight: per walk
  std::size_t historyCacheActivities = query::kDefaultHeldActivities;  // history_cache_activities
  // ca_file: the certificates the HTTPS client trusts (SSL_CERT_FILE, where set, wins); empty:
  // the distribution's.
  std::string caFile;
};

// Reads every setting through `variable`. A value that cannot be used is logged, naming its
// variable, and the default stands in for it.
Settings ReadSettings(const backend::environment::Reader& variable);

}  // namespace plugin
