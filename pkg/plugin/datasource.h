#pragma once

#include <memory>
#include <mutex>

#include "backend/handlers.h"
#include "backend/result.h"
#include "backend/types.h"
#include "pkg/bungieApi/bungieApi.h"

namespace plugin {

using ClientRef = std::shared_ptr<const bungieApi::BungieAPI>;

// One configured data source: its API client, or none when no key is configured or the
// instance was disposed. Handlers take the client once, at the step that needs it, and keep
// what they took to the end of their work.
class Datasource final : public backend::Instance,
                         public backend::QueryDataHandler,
                         public backend::CheckHealthHandler,
                         public backend::CallResourceHandler {
 public:
  explicit Datasource(ClientRef client);

  backend::Result<backend::QueryDataResponse> QueryData(const backend::QueryDataRequest& request) override;
  backend::Result<backend::CheckHealthResult> CheckHealth(
      const backend::CheckHealthRequest& request) override;
  backend::Result<> CallResource(const backend::CallResourceRequest& request,
                                 const backend::CallResourceResponseSender& sender) override;
  void Dispose() override;

  ClientRef Client() const {
    std::lock_guard lock(clientMutex_);
    return bungieAPIClient_;
  }

 private:
  backend::DataResponse query(const backend::DataQuery& dataQuery) const;

  // A plain lock rather than std::atomic<std::shared_ptr>: libstdc++ 12's version releases its
  // internal lock after a load with a relaxed store, which leaves a load and a later store unordered.
  mutable std::mutex clientMutex_;
  ClientRef bungieAPIClient_;
};

// The instance factory: reads "apiKey" from the decrypted secure settings, exactly as
// stored; an empty or missing key gives an instance without a client. Never fails.
backend::Result<std::shared_ptr<backend::Instance>> NewDatasource(
    const backend::DataSourceInstanceSettings& settings);

// The profile that the health check requests.
inline constexpr std::int64_t kProbeMembershipType = 2;
inline constexpr std::string_view kProbeMembershipId = "4611686018522648296";

}  // namespace plugin
