#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "backend/result.h"

namespace prometheus {
class Counter;
class Gauge;
}  // namespace prometheus

// What the host scrapes through CollectMetrics, in Prometheus text format: the process's own
// metrics and the plugin's, kept in one process-wide registry (prometheus-cpp). Every
// operation here is safe from any thread.
namespace backend::metrics {

struct ProcessMetrics {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double openFds = 0;
  double maxFds = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
};

// Reads the parts of /proc/<pid>/stat that the metrics need; `bootTimeSeconds` is the
// "btime" of /proc/stat.
Result<ProcessMetrics> ParseProcessStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                        double bootTimeSeconds);

std::string FormatPrometheus(const ProcessMetrics& metrics);

// This process's metrics, read from /proc.
Result<std::string> CollectProcessMetrics();

// The process metrics followed by every metric of the registry: the CollectMetrics reply.
Result<std::string> CollectAll();

// The kinds of host call, as the "endpoint" label names them (the SDK's words).
inline constexpr std::string_view kEndpointQueryData = "queryData";
inline constexpr std::string_view kEndpointCheckHealth = "checkHealth";
inline constexpr std::string_view kEndpointCallResource = "callResource";

class Counter {
 public:
  void Increment(double amount = 1) const;
  double Value() const;

 private:
  friend struct Registered;
  explicit Counter(prometheus::Counter& counter) : counter_(&counter) {}
  prometheus::Counter* counter_;
};

class Gauge {
 public:
  void Increment(double amount = 1) const;
  void Decrement(double amount = 1) const;
  void Set(double value) const;
  double Value() const;

 private:
  friend struct Registered;
  explicit Gauge(prometheus::Gauge& gauge) : gauge_(&gauge) {}
  prometheus::Gauge* gauge_;
};

// The plugin's own counts, for the parts that see them happen.
const Counter& ThrottleWaits();    // plugins_upstream_throttle_waits_total: a request held back by pacing
const Counter& DefinitionFills();  // plugins_definition_fills_total: a definition table fill started
const Counter& DefinitionFillFailures();  // plugins_definition_fill_failures_total: a fill that failed
const Counter& CacheHits();               // plugins_cache_hits_total: an answer served from a cache
const Gauge& HeldActivities();            // plugins_cache_held_activities: activities a cache holds now
const Gauge& ActiveInstances();           // plugins_active_instances: data-source instances alive

// One request to the upstream API, counted from construction to its end: in flight meanwhile,
// then plugins_datasource_request_total and _duration_seconds by endpoint and status code, and
// plugins_datasource_response_size_bytes for a reply. A request that ends without Answered
// (the transport failed, the call ended) counts under the code "error".
class UpstreamRequest {
 public:
  explicit UpstreamRequest(std::string_view endpoint);
  UpstreamRequest(const UpstreamRequest&) = delete;
  UpstreamRequest& operator=(const UpstreamRequest&) = delete;
  ~UpstreamRequest();

  void Answered(long statusCode, std::size_t bodyBytes);

  struct Series;  // an endpoint's metrics, resolved once

 private:
  void Count(long statusCode) const;

  Series* series_;
  std::chrono::steady_clock::time_point started_;
  bool counted_ = false;
};

}  // namespace backend::metrics
