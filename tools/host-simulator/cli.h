#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/result.h"
#include "tools/host-simulator/connection.h"
#include "tools/host-simulator/process.h"

// The simulator's command line: options, then the calls to make in order, then the plugin.
namespace hostsim::cli {

struct HealthCall {};
struct QueryCall {
  std::vector<backend::DataQuery> queries;
};
struct ResourceCall {
  backend::CallResourceRequest resource;  // the host's context is added when it is made
};
struct MetricsCall {};
struct RawSizeCall {
  std::size_t bytes = 0;
};
struct StreamCall {};   // the three stream methods, each expected to be unimplemented
struct ChunkedCall {};  // QueryChunkedData, expected to be unimplemented
struct PluginHealthCall {
  std::string service = "plugin";
};
struct WaitCall {
  std::chrono::milliseconds duration{};
};

using Call = std::variant<HealthCall, QueryCall, ResourceCall, MetricsCall, RawSizeCall, StreamCall,
                          ChunkedCall, PluginHealthCall, WaitCall>;

struct Step {
  Call call;
  DataSource source;  // as the settings options before the call left it
};

struct Plan {
  LaunchOptions launch;                 // with the plugin's id and version
  std::vector<std::string> secureKeys;  // the secure settings the plugin reads
  std::chrono::milliseconds handshakeTimeout{60000};
  std::chrono::milliseconds callTimeout{30000};
  bool jsonOutput = false;
  bool showStdout = false;
  std::optional<std::filesystem::path> stderrFile;
  std::vector<Step> steps;
};

// A time bound: RFC 3339, milliseconds since the epoch, "now" or "now-7d" (units s, m, h,
// d, w), as milliseconds since the epoch.
backend::Result<std::int64_t> ParseTime(std::string_view text, std::chrono::system_clock::time_point now);

backend::Result<Plan> Parse(const std::vector<std::string>& args,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

std::string_view Usage();

}  // namespace hostsim::cli
