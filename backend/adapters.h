#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/proto/pluginv2.pb.h"
#include "backend/types.h"

// Conversions between the host's protobuf messages and the plain types that handlers
// see, both ways: the plugin reads requests and writes replies, the host simulator writes
// requests and reads replies. Frames travel encoded; the host layer only writes them.
namespace backend::adapters {

// A data response as the host receives it, its frames still encoded (one Arrow IPC file each).
struct ReceivedDataResponse {
  std::vector<std::string> frames;
  std::string error;
  int status = 0;
  std::string errorSource;

  bool operator==(const ReceivedDataResponse&) const = default;
};

PluginContext FromProto(const pluginv2::PluginContext& proto);
pluginv2::PluginContext ToProto(const PluginContext& context);

DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& proto);
pluginv2::DataSourceInstanceSettings ToProto(const DataSourceInstanceSettings& settings);

QueryDataRequest FromProto(const pluginv2::QueryDataRequest& proto);
pluginv2::QueryDataRequest ToProto(const QueryDataRequest& request);

CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& proto);
pluginv2::CheckHealthRequest ToProto(const CheckHealthRequest& request);

CallResourceRequest FromProto(const pluginv2::CallResourceRequest& proto);
pluginv2::CallResourceRequest ToProto(const CallResourceRequest& request);

CheckHealthResult FromProto(const pluginv2::CheckHealthResponse& proto);
pluginv2::CheckHealthResponse ToProto(const CheckHealthResult& result);

CallResourceResponse FromProto(const pluginv2::CallResourceResponse& proto);
pluginv2::CallResourceResponse ToProto(const CallResourceResponse& response);

// One query's answer as the host reads it: status 200 when the handler left it 0 on
// success, the query's ref ID on every frame that has none, and every frame encoded.
// A frame that fails to encode turns the whole answer into an error with status 500,
// since one bad frame would fail every ref ID of the call.
pluginv2::DataResponse ToProto(std::string_view refId, const DataResponse& response);
pluginv2::QueryDataResponse ToProto(const QueryDataResponse& response);

ReceivedDataResponse FromProto(const pluginv2::DataResponse& proto);
std::map<std::string, ReceivedDataResponse> FromProto(const pluginv2::QueryDataResponse& proto);

}  // namespace backend::adapters
