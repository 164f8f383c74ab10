#include "pkg/plugin/datasource.h"

#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "backend/worker_pool.h"
#include "models/json.h"
#include "pkg/plugin/resources.h"
#include "pkg/plugin/utils.h"
#include "pkg/query/query.h"

namespace plugin {
namespace {

constexpr int kBadRequest = 400;

backend::DataResponse Failed(std::string message) {
  return backend::DataResponse{
      .frames = {}, .error = std::move(message), .status = kBadRequest, .errorSource = {}};
}

}  // namespace

Datasource::Datasource(ClientRef client, std::shared_ptr<query::HistoryCache> history)
    : bungieAPIClient_(std::move(client)), history_(std::move(history)) {}

namespace {
struct JsonSettings {
  std::optional<bool> HistoryCache;
};
constexpr auto JsonFields(models::For<JsonSettings> /*record*/) {
  return models::Fields(models::Member("historyCache", &JsonSettings::HistoryCache));
}
}  // namespace

DatasourceSettings ReadDatasourceSettings(std::string_view jsonData) {
  DatasourceSettings settings;
  if (jsonData.empty()) return settings;
  if (auto read = models::Decode<JsonSettings>(jsonData); read && read->HistoryCache) {
    settings.historyCache = *read->HistoryCache;
  }
  return settings;
}

backend::Result<std::shared_ptr<backend::Instance>> NewDatasource(
    const backend::DataSourceInstanceSettings& settings) {
  const auto key = settings.decryptedSecureJsonData.find("apiKey");
  if (key == settings.decryptedSecureJsonData.end() || key->second.empty()) {
    return std::make_shared<Datasource>(nullptr);
  }
  auto history = ReadDatasourceSettings(settings.jsonData).historyCache
                     ? std::make_shared<query::HistoryCache>()
                     : nullptr;
  return std::make_shared<Datasource>(std::make_shared<const bungieApi::BungieAPI>(key->second),
                                      std::move(history));
}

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
  std::vector<backend::DataResponse> answers(request.queries.size());
  std::vector<std::function<void()>> tasks;
  tasks.reserve(request.queries.size());
  for (std::size_t i = 0; i < request.queries.size(); ++i) {
    tasks.emplace_back([&, i] { answers[i] = query(request.queries[i], request.context); });
  }
  backend::WorkerPool::Shared().RunAll(tasks, kConcurrentQueries);

  // In the request's order, so that a later query with the same ref ID replaces an earlier one.
  backend::QueryDataResponse response;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    response.responses.insert_or_assign(request.queries[i].refId, std::move(answers[i]));
  }
  return response;
}

backend::DataResponse Datasource::query(const backend::DataQuery& dataQuery,
                                        const backend::Context& context) const {
  auto model = query::DecodeQueryModel(dataQuery.json);
  if (!model) return Failed("json unmarshal: " + model.error().message);
  if (!validateQuery(*model)) return Failed("Query is invalid");

  const ClientRef client = Client();
  if (!client) return Failed("API key not configured");

  auto frame = query::QueryActivityHistory(*client, *model, dataQuery,
                                           {.context = context,
                                            .history = history_.get(),
                                            .pool = &backend::WorkerPool::Shared(),
                                            .rowLimit = bungieApi::RowLimit()});
  if (!frame) return Failed(std::move(frame.error().message));
  backend::DataResponse answered;
  answered.frames.push_back(std::move(*frame));
  return answered;
}

backend::Result<> Datasource::CallResource(const backend::CallResourceRequest& request,
                                           const backend::CallResourceResponseSender& sender) {
  return sender(RouteResource(*this, request));
}

}  // namespace plugin
