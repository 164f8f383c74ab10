#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/context.h"
#include "backend/frame.h"
#include "backend/result.h"

// Plain C++ forms of the host's requests and replies. Handlers see only these; the
// protobuf adapters convert both ways.
namespace backend {

using Milliseconds = std::chrono::sys_time<std::chrono::milliseconds>;

struct User {
  std::string login;
  std::string name;
  std::string email;
  std::string role;

  bool operator==(const User&) const = default;
};

struct DataSourceInstanceSettings {
  std::int64_t id = 0;
  std::string uid;
  std::string name;
  std::string url;
  std::string user;
  std::string database;
  bool basicAuthEnabled = false;
  std::string basicAuthUser;
  std::string jsonData;  // raw JSON of the non-secret settings
  std::map<std::string, std::string> decryptedSecureJsonData;
  Milliseconds updated{};
  std::string apiVersion;

  bool operator==(const DataSourceInstanceSettings&) const = default;
};

struct PluginContext {
  std::int64_t orgId = 0;
  std::string pluginId;
  std::optional<User> user;
  std::optional<DataSourceInstanceSettings> dataSourceInstanceSettings;
  std::map<std::string, std::string> grafanaConfig;
  std::string pluginVersion;
  std::string userAgent;
  std::string apiVersion;

  bool operator==(const PluginContext&) const = default;
};

struct TimeRange {
  Milliseconds from{};
  Milliseconds to{};

  bool operator==(const TimeRange&) const = default;
};

struct DataQuery {
  std::string refId;
  std::string queryType;
  std::int64_t maxDataPoints = 0;
  std::chrono::milliseconds interval{};
  TimeRange timeRange;
  std::string json;

  bool operator==(const DataQuery&) const = default;
};

struct QueryDataRequest {
  PluginContext pluginContext;
  std::map<std::string, std::string> headers;
  std::vector<DataQuery> queries;

  // The call's life: ends with the host's cancellation or deadline, or at shutdown.
  Context context;

  bool operator==(const QueryDataRequest&) const = default;
};

struct DataResponse {
  std::vector<Frame> frames;
  std::string error;  // empty: no error
  int status = 0;     // 0 on success reaches the host as 200
  std::string errorSource;
};

struct QueryDataResponse {
  std::map<std::string, DataResponse> responses;  // keyed by ref ID
};

enum class HealthStatus { Unknown = 0, Ok = 1, Error = 2 };

struct CheckHealthRequest {
  PluginContext pluginContext;
  std::map<std::string, std::string> headers;

  // The call's life: ends with the host's cancellation or deadline, or at shutdown.
  Context context;

  bool operator==(const CheckHealthRequest&) const = default;
};

struct CheckHealthResult {
  HealthStatus status = HealthStatus::Unknown;
  std::string message;
  std::string jsonDetails;  // empty, or a JSON object

  bool operator==(const CheckHealthResult&) const = default;
};

using Headers = std::map<std::string, std::vector<std::string>>;

struct CallResourceRequest {
  PluginContext pluginContext;
  std::string path;
  std::string method;
  std::string url;
  Headers headers;
  std::string body;

  // The call's life: ends with the host's cancellation or deadline, or at shutdown.
  Context context;

  bool operator==(const CallResourceRequest&) const = default;
};

struct CallResourceResponse {
  int status = 0;
  Headers headers;
  std::string body;

  bool operator==(const CallResourceResponse&) const = default;
};

// Passes a resource reply to the host.
using CallResourceResponseSender = std::function<Result<>(const CallResourceResponse&)>;

}  // namespace backend
