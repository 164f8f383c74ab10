/*
 * Fills in the requests a host would send, using fixed caller details so that repeated runs look
 * alike. The three request builders take their plugin context from HostContext, which combines the
 * plugin's identity with the settings of the data source being called. HostQuery and RangeMs
 * supply the parts of a query request.
 */
#include "tools/host-simulator/requests.h"

#include <chrono>
#include <utility>

namespace hostsim {
namespace {

constexpr std::string_view kHostUserAgent = "Grafana/12.1.0 (linux; amd64)";

backend::Milliseconds EpochMs(std::int64_t ms) {
  return backend::Milliseconds(std::chrono::milliseconds(ms));
}

}  // namespace

backend::DataSourceInstanceSettings DefaultInstanceSettings() {
  // The update time is 1000 ms after the epoch, 1970-01-01T00:00:01Z, a constant and not the
  // current time.
  return {.id = 1, .uid = "a", .name = "Qelmira", .jsonData = "{}", .updated = EpochMs(1000)};
}

backend::PluginContext HostContext(const PluginIdentity& plugin,
                                   const backend::DataSourceInstanceSettings& settings) {
  return {
      .orgId = 1,
      .pluginId = plugin.id,
      .user = backend::User{.login = "admin", .name = "admin", .email = "", .role = "Admin"},
      .dataSourceInstanceSettings = settings,
      .pluginVersion = plugin.version,
      .userAgent = std::string(kHostUserAgent),
  };
}

backend::CheckHealthRequest HealthRequest(const PluginIdentity& plugin, const DataSource& source) {
  return {.pluginContext = HostContext(plugin, source.settings)};
}

backend::QueryDataRequest QueryRequest(const PluginIdentity& plugin, const DataSource& source,
                                       std::vector<backend::DataQuery> queries) {
  return {.pluginContext = HostContext(plugin, source.settings), .queries = std::move(queries)};
}

backend::CallResourceRequest ResourceRequest(const PluginIdentity& plugin, const DataSource& source,
                                             backend::CallResourceRequest resource) {
  // Replaces whatever context the caller had put in the resource.
  resource.pluginContext = HostContext(plugin, source.settings);
  // Only empty fields are filled, so a caller can send a URL that differs from the path.
  if (resource.url.empty()) resource.url = resource.path;
  if (resource.method.empty()) resource.method = "GET";
  return resource;
}

backend::DataQuery HostQuery(std::string refId, std::string json) {
  // The range is left for the caller to set, for instance with RangeMs.
  return {.refId = std::move(refId),
          .maxDataPoints = 1000,
          .interval = std::chrono::seconds(1),
          .json = std::move(json)};
}

backend::TimeRange RangeMs(std::int64_t fromMs, std::int64_t toMs) {
  return {.from = EpochMs(fromMs), .to = EpochMs(toMs)};
}

}  // namespace hostsim
