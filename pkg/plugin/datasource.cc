#include "pkg/plugin/datasource.h"

#include <array>
#include <utility>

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

Datasource::Datasource(ClientRef client) : bungieAPIClient_(std::move(client)) {}

backend::Result<std::shared_ptr<backend::Instance>> NewDatasource(
    const backend::DataSourceInstanceSettings& settings) {
  const auto key = settings.decryptedSecureJsonData.find("apiKey");
  if (key == settings.decryptedSecureJsonData.end() || key->second.empty()) {
    return std::make_shared<Datasource>(nullptr);
  }
  return std::make_shared<Datasource>(std::make_shared<const bungieApi::BungieAPI>(key->second));
}

backend::Result<backend::CheckHealthResult> Datasource::CheckHealth(
    const backend::CheckHealthRequest& /*request*/) {
  using backend::HealthStatus;
  const ClientRef client = Client();
  if (!client) return backend::CheckHealthResult{HealthStatus::Error, "API key not configured", {}};

  constexpr std::array<std::int64_t, 1> kCharactersComponent{200};
  auto profile = client->RequestProfileRaw(kProbeMembershipType, kProbeMembershipId, kCharactersComponent);
  if (!profile) {
    return backend::CheckHealthResult{
        HealthStatus::Error, "Health check request failed: " + profile.error().message, {}};
  }
  return backend::CheckHealthResult{HealthStatus::Ok, "Data source is working", {}};
}

backend::Result<backend::QueryDataResponse> Datasource::QueryData(const backend::QueryDataRequest& request) {
  backend::QueryDataResponse response;
  for (const auto& dataQuery : request.queries) {
    response.responses.insert_or_assign(dataQuery.refId, query(dataQuery, request.context));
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

  auto frame = query::QueryActivityHistory(*client, *model, dataQuery, context);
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
