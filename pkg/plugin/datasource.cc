/*
 * Builds data source instances from the host's settings and answers the calls the host makes on
 * them. Shared::Make wires up the parts that instances have in common; DatasourceFactory holds on
 * to them and puts a client and, unless switched off, a history cache on top for each configured
 * data source. After that an instance mostly hands work on: queries go to AnswerQuery through the
 * worker pool, resource calls to RouteResource, and a health check becomes one profile request. A
 * data source without an API key still gets an instance, with a null client that the calls test
 * for.
 */
#include "pkg/plugin/datasource.h"

#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "backend/worker_pool.h"
#include "models/json.h"
#include "pkg/plugin/query_kinds.h"
#include "pkg/plugin/resources.h"
#include "pkg/query/query.h"

namespace plugin {

Datasource::Datasource(ClientRef client, std::shared_ptr<query::HistoryCache> history, std::size_t rowLimit,
                       std::size_t pagesInFlight)
    : bungieAPIClient_(std::move(client)),
      history_(std::move(history)),
      rowLimit_(rowLimit),
      pagesInFlight_(pagesInFlight) {}

namespace {
// The optional keeps an absent member apart from a false one, so that absence leaves the default
// in DatasourceSettings alone.
struct JsonSettings {
  std::optional<bool> HistoryCache;
};
constexpr auto JsonFields(models::For<JsonSettings> /*record*/) {
  return models::Fields(models::Member("historyCache", &JsonSettings::HistoryCache));
}
}  // namespace

// Starts from the defaults and overwrites one only when the text decodes and the member is there:
// {"historyCache":false} turns the cache off, while {} leaves it on.
DatasourceSettings ReadDatasourceSettings(std::string_view jsonData) {
  DatasourceSettings settings;
  if (jsonData.empty()) return settings;
  if (auto read = models::Decode<JsonSettings>(jsonData); read && read->HistoryCache) {
    settings.historyCache = *read->HistoryCache;
  }
  return settings;
}

std::shared_ptr<const Shared> Shared::Make(Settings settings, std::shared_ptr<store::Store> disk) {
  auto shared = std::make_shared<Shared>();
  // Set before the definition caches and the history store are made, as both take the store from
  // shared->disk; the parameter itself is null after this move.
  shared->disk = std::move(disk);
  shared->transport = bungieApi::NewHttpClient(settings.caFile);
  shared->pacing = std::make_shared<bungieApi::RequestPacing>(static_cast<double>(settings.apiRate));
  shared->definitions = std::make_shared<bungieApi::DefinitionCaches>(bungieApi::DefinitionCaches::Options{
      .now = {}, .backOff = std::chrono::seconds(60), .disk = shared->disk});
  shared->history =
      std::make_shared<query::HistoryStore>(query::HistoryStoreOptions{.maxBytes = settings.historyCacheBytes,
                                                                       .maxAge = std::chrono::hours(24),
                                                                       .now = {},
                                                                       .reportsMetrics = true,
                                                                       .disk = shared->disk,
                                                                       .wallNow = {}});
  // Moved last, because caFile, apiRate and historyCacheBytes are still read from the parameter
  // above.
  shared->settings = std::move(settings);
  return shared;
}

backend::InstanceFactory DatasourceFactory(std::shared_ptr<const Shared> shared) {
  return [shared = std::move(shared)](const backend::DataSourceInstanceSettings& settings)
             -> backend::Result<std::shared_ptr<backend::Instance>> {
    const std::size_t rowLimit = shared->settings.rowLimit;
    const auto key = settings.decryptedSecureJsonData.find("apiKey");
    // The test against end() must come first, since key->second may not be read for a missing
    // entry.
    if (key == settings.decryptedSecureJsonData.end() || key->second.empty()) {
      return std::make_shared<Datasource>(nullptr, nullptr, rowLimit);
    }
    // Each instance gets its own HistoryCache over the one shared store, so historyCacheBytes is
    // set for the process and not per data source.
    auto history = ReadDatasourceSettings(settings.jsonData).historyCache
                       ? std::make_shared<query::HistoryCache>(shared->history, settings.uid)
                       : nullptr;
    auto client = std::make_shared<const bungieApi::BungieAPI>(
        key->second, bungieApi::ClientOptions{.apiOrigin = shared->settings.apiOrigin,
                                              .transport = shared->transport,
                                              .unixNow = {},
                                              .definitions = shared->definitions,
                                              .characterDescriptions = nullptr,
                                              .pacing = shared->pacing,
                                              .maxReplyBytes = shared->settings.maxReplyBytes,
                                              .searchOrigin = shared->settings.searchOrigin});
    return std::make_shared<Datasource>(std::move(client), std::move(history), rowLimit,
                                        shared->settings.pagesInFlight);
  };
}

backend::Result<std::shared_ptr<backend::Instance>> NewDatasource(
    const backend::DataSourceInstanceSettings& settings) {
  // Never destroyed, as the process's own: instances may outlive any caller.
  static const auto* const factory = new backend::InstanceFactory(DatasourceFactory(Shared::Make({})));
  // The static is initialised by the first call, once even when threads race for it, so later
  // calls reuse the same Shared, which has no store on disk.
  return (*factory)(settings);
}

// A failed check is still a successful Result: the problem travels as HealthStatus::Error with its
// message. Without a key no request is made.
backend::Result<backend::CheckHealthResult> Datasource::CheckHealth(
    const backend::CheckHealthRequest& request) {
  using backend::HealthStatus;
  const ClientRef client = Client();
  if (!client) return backend::CheckHealthResult{HealthStatus::Error, "API key not configured", {}};

  constexpr std::array<std::int64_t, 1> kCharactersComponent{200};
  auto profile = client->RequestProfileRaw(request.context, kProbeMembershipType, kProbeMembershipId,
                                           kCharactersComponent);
  if (!profile) {
    return backend::CheckHealthResult{
        HealthStatus::Error, "Health check request failed: " + profile.error().message, {}};
  }
  return backend::CheckHealthResult{HealthStatus::Ok, "Data source is working", {}};
}

backend::Result<backend::QueryDataResponse> Datasource::QueryData(const backend::QueryDataRequest& request) {
  // One slot per query, sized up front: each task writes only its own index, so the tasks need no
  // lock and the vector never reallocates under them.
  std::vector<backend::DataResponse> answers(request.queries.size());
  std::vector<std::function<void()>> tasks;
  tasks.reserve(request.queries.size());
  for (std::size_t i = 0; i < request.queries.size(); ++i) {
    // The index is captured by value because the loop changes it; the rest is captured by
    // reference, which relies on RunAll returning only after the last task has ended.
    tasks.emplace_back([&, i] { answers[i] = AnswerQuery(*this, request.queries[i], request.context); });
  }
  backend::WorkerPool::Shared().RunAll(tasks, kConcurrentQueries);

  // In the request's order, so that a later query with the same ref ID replaces an earlier one.
  backend::QueryDataResponse response;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // For ref IDs A, B, A the response holds two entries, and A carries the third query's answer.
    response.responses.insert_or_assign(request.queries[i].refId, std::move(answers[i]));
  }
  return response;
}

backend::Result<> Datasource::CallResource(const backend::CallResourceRequest& request,
                                           const backend::CallResourceResponseSender& sender) {
  return sender(RouteResource(*this, request));
}

}  // namespace plugin
