#pragma once

#include <string>
#include <string_view>

#include "backend/result.h"

// The process's own metrics, as the host asks for them, in Prometheus text format.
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

}  // namespace backend::metrics
