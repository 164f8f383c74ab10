#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/types.h"

// The host's side of each request, in the host layer's own request types: who calls (org 1, the
// admin user, the host's user agent), for which plugin and which data source. The connection
// converts them for the wire through backend/adapters.
namespace hostsim {

#ifndef QELMIRA_PLUGIN_VERSION
#error "QELMIRA_PLUGIN_VERSION names the version the host reports when none is given"
#endif
inline constexpr std::string_view kDefaultPluginVersion = QELMIRA_PLUGIN_VERSION;

// The plugin as the host names it in every call's plugin context.
struct PluginIdentity {
  std::string id;
  std::string version{kDefaultPluginVersion};
};

// A data source's settings as the host holds them before anyone changes them.
backend::DataSourceInstanceSettings DefaultInstanceSettings();

// The data source a call is made for, and the tenant it belongs to (sent as the "tenantid"
// metadata when not empty).
struct DataSource {
  backend::DataSourceInstanceSettings settings = DefaultInstanceSettings();
  std::string tenant;
};

// The context of a call about a data source's instance, as the host fills it.
backend::PluginContext HostContext(const PluginIdentity& plugin,
                                   const backend::DataSourceInstanceSettings& settings);

backend::CheckHealthRequest HealthRequest(const PluginIdentity& plugin, const DataSource& source);
backend::QueryDataRequest QueryRequest(const PluginIdentity& plugin, const DataSource& source,
                                       std::vector<backend::DataQuery> queries);
// `resource` with the host's context; its URL is its path and its method GET unless given.
backend::CallResourceRequest ResourceRequest(const PluginIdentity& plugin, const DataSource& source,
                                             backend::CallResourceRequest resource);

// A query as a dashboard panel makes one: 1000 data points at a 1 s interval, no time range.
backend::DataQuery HostQuery(std::string refId, std::string json);

// [from, to] in milliseconds since the epoch.
backend::TimeRange RangeMs(std::int64_t fromMs, std::int64_t toMs);

}  // namespace hostsim
