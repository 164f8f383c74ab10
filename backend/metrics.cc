/*
 * Produces metrics text in two halves: figures for this process, read afresh from /proc on each
 * collection, and counters, gauges and histograms kept in one static prometheus registry. The
 * registry's families are made together on first use, and the handles given out point to their
 * children. An UpstreamRequest spans one outgoing call: its constructor raises the in-flight
 * gauge, Answered records the outcome, and its destructor lowers the gauge and counts a call that
 * was never answered as an error. Per-endpoint series are cached so that requests seldom look up
 * labels.
 */
#include "backend/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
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

// The whole text must be a number: from_chars skips no leading blanks, and a leftover, such as the
// "k" in "12k", is refused, as is an empty text.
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
      // Six is the length of "btime ", which leaves only the digits that Number accepts.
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
    // The label contains blanks itself, so it is cut off by length before the columns are split.
    // The first column left is the soft limit, the one in force; the hard limit and the unit are
    // ignored.
    std::istringstream columns(line.substr(std::string_view("Max open files").size()));
    std::string soft;
    columns >> soft;
    if (soft == "unlimited") return 0.0;  // reported as 0, there being no bound to show
    return Number(soft);
  }
  return Fail("no open-files limit in /proc/self/limits");
}

double OpenFiles() {
  // With an error_code, a directory that can't be opened doesn't throw: the count reads 0 and the
  // other process figures still go out.
  std::error_code error;
  const std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) {
    return 0;
  }
  // The iterator's own descriptor is one of the entries.
  const auto count = std::distance(entries, std::filesystem::directory_iterator());
  return static_cast<double>(count > 0 ? count - 1 : 0);
}

// One row per process metric. The member pointer tells FormatPrometheus which field to print, so a
// new metric needs a row here and code that fills its field. A type other than Counter is stored
// as a gauge.
struct Description {
  const char* name;
  const char* help;
  prometheus::MetricType type;
  double ProcessMetrics::*value;
};

constexpr std::array kDescriptions{
    Description{"process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                prometheus::MetricType::Counter, &ProcessMetrics::cpuSeconds},
    Description{"process_max_fds", "Maximum number of open file descriptors.", prometheus::MetricType::Gauge,
                &ProcessMetrics::maxFds},
    Description{"process_open_fds", "Number of open file descriptors.", prometheus::MetricType::Gauge,
                &ProcessMetrics::openFds},
    Description{"process_resident_memory_bytes", "Resident memory size in bytes.",
                prometheus::MetricType::Gauge, &ProcessMetrics::residentBytes},
    Description{"process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                prometheus::MetricType::Gauge, &ProcessMetrics::startTimeSeconds},
    Description{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                prometheus::MetricType::Gauge, &ProcessMetrics::virtualBytes},
};

// The SDK's buckets for request durations (seconds) and response sizes (bytes).
const prometheus::Histogram::BucketBoundaries kDurationBuckets{.005, .01, .025, .05, .1, .25, .5,
                                                               1,    2.5, 5,    10,  25, 50,  100};
// Doubles from 128 bytes to 8 GiB, both included: 2^7 to 2^33, which is 27 bounds. Powers of two
// are exact in a double, so the last comparison is too.
prometheus::Histogram::BucketBoundaries SizeBuckets() {
  prometheus::Histogram::BucketBoundaries buckets;
  for (double bytes = 128; bytes <= 8.0 * 1024 * 1024 * 1024; bytes *= 2) buckets.push_back(bytes);
  return buckets;
}

// A local static, so it is built when the first family registers, and it is destroyed after
// Registered, whose references point into it.
prometheus::Registry& Plugin() {
  static prometheus::Registry registry;
  return registry;
}

}  // namespace

// The registry's families, made once on first use.
struct Registered {
  // The four request families get no children here. Series adds them once an endpoint is known,
  // labelled with it and, for counts and durations, with the status code too.
  prometheus::Family<prometheus::Counter>& requests =
      prometheus::BuildCounter()
          .Name("plugins_datasource_request_total")
          .Help("A counter for outgoing requests for an external data source")
          .Register(Plugin());
  prometheus::Family<prometheus::Histogram>& durations =
      prometheus::BuildHistogram()
          .Name("plugins_datasource_request_duration_seconds")
          .Help("histogram of durations of outgoing external data source requests")
          .Register(Plugin());
  prometheus::Family<prometheus::Histogram>& sizes =
      prometheus::BuildHistogram()
          .Name("plugins_datasource_response_size_bytes")
          .Help("histogram of external data source response sizes")
          .Register(Plugin());
  prometheus::Family<prometheus::Gauge>& inFlight =
      prometheus::BuildGauge()
          .Name("plugins_datasource_request_in_flight")
          .Help("A gauge of outgoing external data source requests currently being sent")
          .Register(Plugin());
  prometheus::Family<prometheus::Gauge>& activeInstances =
      prometheus::BuildGauge()
          .Name("plugins_active_instances")
          .Help("The number of data source instances alive")
          .Register(Plugin());
  prometheus::Family<prometheus::Counter>& throttleWaits =
      prometheus::BuildCounter()
          .Name("plugins_upstream_throttle_waits_total")
          .Help("Requests held back to keep the upstream request pace")
          .Register(Plugin());
  prometheus::Family<prometheus::Counter>& fills = prometheus::BuildCounter()
                                                       .Name("plugins_definition_fills_total")
                                                       .Help("Definition table fills started")
                                                       .Register(Plugin());
  prometheus::Family<prometheus::Counter>& fillFailures = prometheus::BuildCounter()
                                                              .Name("plugins_definition_fill_failures_total")
                                                              .Help("Definition table fills that failed")
                                                              .Register(Plugin());
  prometheus::Family<prometheus::Counter>& cacheHits = prometheus::BuildCounter()
                                                           .Name("plugins_cache_hits_total")
                                                           .Help("Answers served from a cache")
                                                           .Register(Plugin());
  prometheus::Family<prometheus::Gauge>& heldActivities = prometheus::BuildGauge()
                                                              .Name("plugins_cache_held_activities")
                                                              .Help("Activities held in the history cache")
                                                              .Register(Plugin());

  // These must stay below the families: members are initialized in declaration order, and each of
  // these adds a child to a family above. The empty label set makes one unlabelled series, which
  // exists from here on.
  Counter throttleWaitsCount{throttleWaits.Add({})};
  Counter fillsCount{fills.Add({})};
  Counter fillFailuresCount{fillFailures.Add({})};
  Counter cacheHitsCount{cacheHits.Add({})};
  Gauge heldActivitiesLevel{heldActivities.Add({})};
  Gauge activeInstancesLevel{activeInstances.Add({})};

  static Registered& Get() {
    static Registered registered;
    return registered;
  }
};

// Works from its arguments alone and leaves the two descriptor figures to CollectProcessMetrics.
// At 100 ticks a second, 250 user and 50 system ticks give 3 CPU seconds, and start tick 5000 with
// boot time 1000 gives a start time of 1050.
Result<ProcessMetrics> ParseProcessStat(std::string_view stat, long ticksPerSecond, long pageSize,
                                        double bootTimeSeconds) {
  // The command name is in parentheses and may itself hold blanks and parentheses.
  const auto nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos) {
    return Fail("malformed process stat");
  }
  std::vector<std::string_view> fields;
  // Splits what follows the name on blanks and newlines: "7 (a) b) S 1" gives "S" and "1", so the
  // state is field 0. The views point into `stat`.
  for (auto rest = stat.substr(nameEnd + 1); !rest.empty();) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    // The last field may have no blank after it; npos is then cut down to the length of the rest.
    const auto end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // The highest position read below is 24 - 3 = 21, so at least 22 fields are needed.
  if (fields.size() <= kResidentPages) {
    return Fail("malformed process stat: too few fields");
  }

  std::array<double, 5> values{};
  // This order decides what values[0] to values[4] mean in the result below. A further position
  // also needs a larger `values`, whose size is written out separately.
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
  std::vector<prometheus::MetricFamily> families;
  for (const auto& description : kDescriptions) {
    prometheus::ClientMetric sample;
    // A sample has a slot for each kind of metric, and the serializer reads the one named by the
    // family's type, so the value must go into the matching slot.
    const double value = metrics.*description.value;
    (description.type == prometheus::MetricType::Counter ? sample.counter.value : sample.gauge.value) = value;
    families.push_back(
        {.name = description.name, .help = description.help, .type = description.type, .metric = {sample}});
  }
  return prometheus::TextSerializer().Serialize(families);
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

// A failure in the process half is returned alone, without the registry's text. The two texts can
// simply be joined, as both consist of whole lines and their metric names don't overlap.
Result<std::string> CollectAll() {
  auto process = CollectProcessMetrics();
  if (!process) return process;
  Registered::Get();  // so that every family shows, from zero, before its first use
  return *process + prometheus::TextSerializer().Serialize(Plugin().Collect());
}

// These are const because the handle doesn't change, only the prometheus child it points to. That
// child's updates are atomic, so threads can share a handle.
void Counter::Increment(double amount) const { counter_->Increment(amount); }
double Counter::Value() const { return counter_->Value(); }

void Gauge::Increment(double amount) const { gauge_->Increment(amount); }
void Gauge::Decrement(double amount) const { gauge_->Decrement(amount); }
void Gauge::Set(double value) const { gauge_->Set(value); }
double Gauge::Value() const { return gauge_->Value(); }

const Counter& ThrottleWaits() { return Registered::Get().throttleWaitsCount; }
const Counter& DefinitionFills() { return Registered::Get().fillsCount; }
const Counter& DefinitionFillFailures() { return Registered::Get().fillFailuresCount; }
const Counter& CacheHits() { return Registered::Get().cacheHitsCount; }
const Gauge& HeldActivities() { return Registered::Get().heldActivitiesLevel; }
const Gauge& ActiveInstances() { return Registered::Get().activeInstancesLevel; }

// Each endpoint's children, looked up by their labels once rather than on every request (a
// lookup builds and hashes the labels under the family's lock: a tenth of a request's cost).
// Children are never removed from their families, so the pointers stay good.
struct UpstreamRequest::Series {
  // A status code's children, filled on first use; two threads filling one get the same.
  struct ByCode {
    std::atomic<prometheus::Counter*> requests{nullptr};
    std::atomic<prometheus::Histogram*> durations{nullptr};
  };
  static constexpr long kCodes = 1000;  // HTTP status codes have three digits

  std::string endpoint;
  prometheus::Gauge* inFlight = nullptr;
  prometheus::Histogram* sizes = nullptr;
  std::array<ByCode, kCodes> codes;
  ByCode error;  // no reply, counted under "error"

  // The lock covers only the lookup and the insertion. The reference stays good after it is
  // released, since each Series has its own allocation and is never erased. std::less<> allows a
  // lookup by string_view without building a string.
  static Series& Of(std::string_view endpoint) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<Series>, std::less<>> all;
    const std::lock_guard lock(mutex);
    if (const auto found = all.find(endpoint); found != all.end()) return *found->second;
    auto made = std::make_unique<Series>();
    made->endpoint = std::string(endpoint);
    auto& registered = Registered::Get();
    made->inFlight = &registered.inFlight.Add({{"endpoint", made->endpoint}});
    static const auto kSizeBuckets = SizeBuckets();
    made->sizes = &registered.sizes.Add({{"endpoint", made->endpoint}}, kSizeBuckets);
    return *all.emplace(std::string(endpoint), std::move(made)).first->second;
  }

  // Codes outside 0 to 999 share the `error` slot. Count relies on this when it passes -1, and the
  // slot's address then decides the label: -1 gives "error", 404 gives "404".
  ByCode& For(long statusCode) {
    ByCode& slot = statusCode >= 0 && statusCode < kCodes ? codes[statusCode] : error;
    if (slot.requests.load(std::memory_order_acquire) == nullptr) {
      auto& registered = Registered::Get();
      const prometheus::Labels labels{{"endpoint", endpoint},
                                      {"code", &slot == &error ? "error" : std::to_string(statusCode)}};
      // `requests` also serves as the sign that the slot is filled, so it is stored last: a thread
      // that sees it set through the acquire load above also sees `durations`. Swapped, that
      // thread could find a null histogram.
      slot.durations.store(&registered.durations.Add(labels, kDurationBuckets), std::memory_order_release);
      slot.requests.store(&registered.requests.Add(labels), std::memory_order_release);
    }
    return slot;
  }
};

UpstreamRequest::UpstreamRequest(std::string_view endpoint)
    : series_(&Series::Of(endpoint)), started_(std::chrono::steady_clock::now()) {
  // Matched by the one decrement in the destructor, so the gauge comes down again on early returns
  // and exceptions too.
  series_->inFlight->Increment();
}

UpstreamRequest::~UpstreamRequest() {
  // Without an answer there is no body, so the request is counted and timed under "error" but no
  // size is observed.
  if (!counted_) Count(-1);
  series_->inFlight->Decrement();
}

void UpstreamRequest::Answered(long statusCode, std::size_t bodyBytes) {
  if (counted_) return;
  // Only the first answer counts. The flag also keeps the destructor from adding an error for the
  // same request.
  counted_ = true;
  // A code beyond three digits is no HTTP status: counted as it reads, the slow way.
  if (statusCode >= 0 && statusCode < Series::kCodes) {
    Count(statusCode);
  } else {
    // Series::For would put such a code under "error", as if no reply had come. Looking the labels
    // up here counts 1000 under "1000", and a -1 passed to Answered under "-1".
    auto& registered = Registered::Get();
    const prometheus::Labels labels{{"endpoint", series_->endpoint}, {"code", std::to_string(statusCode)}};
    registered.requests.Add(labels).Increment();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
    registered.durations.Add(labels, kDurationBuckets).Observe(took.count());
  }
  // Sizes carry no code label, so both branches share this line.
  series_->sizes->Observe(static_cast<double>(bodyBytes));
}

// `statusCode` -1: no reply.
void UpstreamRequest::Count(long statusCode) const {
  // For returns a slot with both pointers filled, so neither load below gives null.
  auto& slot = series_->For(statusCode);
  slot.requests.load(std::memory_order_acquire)->Increment();
  // Time runs from the constructor to this call, which for an unanswered request comes from the
  // destructor. The steady clock keeps wall-clock changes out of it.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started_;
  slot.durations.load(std::memory_order_acquire)->Observe(took.count());
}

}  // namespace backend::metrics
