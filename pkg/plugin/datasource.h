#pragma once

#include <memory>

#include "backend/handlers.h"
#include "backend/result.h"
#include "backend/types.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/plugin/settings.h"
#include "pkg/query/history.h"
#include "pkg/query/page_flights.h"
#include "pkg/query/roster.h"

namespace plugin {

using ClientRef = std::shared_ptr<const bungieApi::BungieAPI>;

// One configured data source: its API client, or none when no key is configured. The client is
// set once and never changes: a call keeps the instance it started with until it ends, and the
// host layer disposes a replaced instance only after its last call, so no call of a configured
// data source finds it without its client.
class Datasource final : public backend::Instance,
                         public backend::QueryDataHandler,
                         public backend::CheckHealthHandler,
                         public backend::CallResourceHandler {
 public:
  // `history` null: every query walks the pages it needs from the start.
  explicit Datasource(ClientRef client, std::shared_ptr<query::HistoryCache> history = nullptr,
                      std::size_t rowLimit = query::kDefaultRowLimit,
                      std::size_t pagesInFlight = query::kPagesInFlight);

  backend::Result<backend::QueryDataResponse> QueryData(const backend::QueryDataRequest& request) override;
  backend::Result<backend::CheckHealthResult> CheckHealth(
      const backend::CheckHealthRequest& request) override;
  backend::Result<> CallResource(const backend::CallResourceRequest& request,
                                 const backend::CallResourceResponseSender& sender) override;

  const ClientRef& Client() const { return bungieAPIClient_; }
  // Null when this data source keeps no history cache.
  query::HistoryCache* History() const { return history_.get(); }
  std::size_t RowLimit() const { return rowLimit_; }
  std::size_t PagesInFlight() const { return pagesInFlight_; }
  // The history-page requests its queries have in flight, shared by queries asking the same page.
  query::PageFlights* Flights() const { return &flights_; }
  // What its roster queries remember of each member's last walk; null without a history cache.
  query::RosterWalks* RosterWalks() const { return history_ != nullptr ? &rosterWalks_ : nullptr; }

 private:
  const ClientRef bungieAPIClient_;
  // The histories this instance's walks read; they go with the instance.
  const std::shared_ptr<query::HistoryCache> history_;
  const std::size_t rowLimit_;
  const std::size_t pagesInFlight_;
  mutable query::PageFlights flights_;
  mutable query::RosterWalks rosterWalks_;
};

// The plain settings ("jsonData") this plugin reads.
struct DatasourceSettings {
  bool historyCache = true;  // "historyCache"
};
// Absent, null or unreadable settings, and members of another kind, read as the defaults.
DatasourceSettings ReadDatasourceSettings(std::string_view jsonData);

// The most queries of one call that run at once, as Grafana itself runs them.
inline constexpr std::size_t kConcurrentQueries = 10;

// What every data source of the process shares, made once from the process's settings: the HTTP
// client, the pacing of the web API, the definition caches, the history store and the store on
// disk behind both (null: none).
struct Shared {
  Settings settings;
  std::shared_ptr<store::Store> disk;
  std::shared_ptr<const bungieApi::Transport> transport;
  std::shared_ptr<bungieApi::RequestPacing> pacing;
  std::shared_ptr<bungieApi::DefinitionCaches> definitions;
  std::shared_ptr<query::HistoryStore> history;

  static std::shared_ptr<const Shared> Make(Settings settings, std::shared_ptr<store::Store> disk = nullptr);
};

// The instance factory of a process: reads "apiKey" from the decrypted secure settings, exactly
// as stored; an empty or missing key gives an instance without a client. Never fails.
backend::InstanceFactory DatasourceFactory(std::shared_ptr<const Shared> shared);
// The factory of a process with the default settings.
backend::Result<std::shared_ptr<backend::Instance>> NewDatasource(
    const backend::DataSourceInstanceSettings& settings);

// The profile that the health check requests.
inline constexpr std::int64_t kProbeMembershipType = 2;
inline constexpr std::string_view kProbeMembershipId = "4611686018522648296";

}  // namespace plugin
