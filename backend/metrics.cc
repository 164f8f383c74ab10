#include "backend/metrics.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace backend::metrics {
namespace {

// Positions in /proc/<pid>/stat counted from the state field, the first after the
// command name (stat(5) numbers them from 1, the state being field 3).
constexpr std::size_t kUserTicks = 14 - 3;
constexpr std::size_t kSystemTicks = 15 - 3;
constexpr std::size_t kStartTicks = 22 - 3;
constexpr std::size_t kVirtualBytes = 23 - 3;
constexpr std::size_t kResidentPages = 24 - 3;

Result<double> Number(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    return Fail("not a number: \"" + std::string(text) + "\"");
  }
  return value;
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    return Fail("read " + path.string());
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Result<double> BootTime() {
  auto stat = ReadFile("/proc/stat");
  if (!stat) {
    return std::unexpected(stat.error());
  }
  std::istringstream lines(*stat);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("btime ")) {
      return Number(line.substr(6));
    }
  }
  return Fail("no btime in /proc/stat");
}

Result<double> MaxOpenFiles() {
  auto limits = ReadFile("/proc/self/limits");
  if (!limits) {
    return std::unexpected(limits.error());
  }
  std::istringstream lines(*limits);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max open files")) {
      continue;
    }
    std::istringstream columns(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    columns >> soft;
    if (soft == "unlimited") return 0.0;  // reported as 0, there being no bound to show
    return Number(soft);
  }
  return Fail("no open-files limit in /proc/self/limits");
}

double OpenFiles() {
  std::error_code error;
  const std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) {
    return 0;
  }
  // The iterator's own descriptor is one of the entries.
  const auto count = std::distance(entries, std::filesystem::directory_iterator());
  return static_cast<double>(count > 0 ? count - 1 : 0);
}

struct Description {
  const char* name;
  const char* help;
  const char* type;
  double ProcessMetrics::*value;
};

constexpr std::array kDescriptions{
    Description{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter",
                &ProcessMetrics::cpuSeconds},
    Description{"process_max_fds", "Maximum number of open file descriptors.", "gauge",
                &ProcessMetrics::maxFds},
    Description{"process_open_fds", "Number of open file descriptors.", "gauge", &ProcessMetrics::openFds},
    Description{"process_resident_memory_bytes", "Resident memory size in bytes.", "gauge",
                &ProcessMetrics::residentBytes},
    Description{"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                "gauge", &ProcessMetrics::startTimeSeconds},
    Description{"process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge",
                &ProcessMetrics::virtualBytes},
};

}  // namespace

Result<ProcessMetrics> ParseProcessStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                        double bootTimeSeconds) {
  // The command name is in parentheses and may itself hold blanks and parentheses.
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos) {
    return Fail("malformed process stat");
  }
  std::vector<std::string_view> fields;
  for (auto rest = stat.substr(nameEnd + 1); !rest.empty();) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() <= kResidentPages) {
    return Fail("malformed process stat: too few fields");
  }

  std::array<double, 5> values{};
  constexpr std::array kPositions{kUserTicks, kSystemTicks, kStartTicks, kVirtualBytes, kResidentPages};
  for (std::size_t i = 0; i < kPositions.size(); ++i) {
    auto value = Number(fields[kPositions[i]]);
    if (!value) {
      return Wrap("malformed process stat", value.error());
    }
    values[i] = *value;
  }
  const auto ticks = static_cast<double>(ticksPerSecond);
  return ProcessMetrics{
      .cpuSeconds = (values[0] + values[1]) / ticks,
      .residentBytes = values[4] * static_cast<double>(pageSize),
      .virtualBytes = values[3],
      .startTimeSeconds = bootTimeSeconds + values[2] / ticks,
  };
}

std::string FormatPrometheus(const ProcessMetrics& metrics) {
  std::string text;
  for (const auto& description : kDescriptions) {
    std::array<char, 32> number{};
    std::snprintf(number.data(), number.size(), "%.15g", metrics.*description.value);
    text += std::string("# HELP ") + description.name + " " + description.help + "\n";
    text += std::string("# TYPE ") + description.name + " " + description.type + "\n";
    text += std::string(description.name) + " " + number.data() + "\n";
  }
  return text;
}

Result<std::string> CollectProcessMetrics() {
  auto stat = ReadFile("/proc/self/stat");
  if (!stat) {
    return Wrap("collect process metrics", stat.error());
  }
  auto bootTime = BootTime();
  if (!bootTime) {
    return Wrap("collect process metrics", bootTime.error());
  }
  auto metrics = ParseProcessStat(*stat, ::sysconf(_SC_CLK_TCK), ::sysconf(_SC_PAGESIZE), *bootTime);
  if (!metrics) {
    return Wrap("collect process metrics", metrics.error());
  }
  auto maxFds = MaxOpenFiles();
  if (!maxFds) {
    return Wrap("collect process metrics", maxFds.error());
  }
  metrics->maxFds = *maxFds;
  metrics->openFds = OpenFiles();
  return FormatPrometheus(*metrics);
}

}  // namespace backend::metrics
