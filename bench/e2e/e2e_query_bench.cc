// One data query for three characters with 2,000 activities each in range (nine pages per
// character), after the definition caches are filled:
//   E2EQuery      the plugin executable under the host simulator, against the HTTPS double;
//                 counters: rows and new TLS connections per query (the double's count)
//   DecodePages   decoding the 27 page replies as the client does
//   BuildFrame    the "response" frame from the 6,000 activities
//   EncodeFrame   the Arrow encoding of that frame
// What E2EQuery spends beyond the other three is the web requests and the host round trip.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "backend/frame.h"
#include "models/instant.h"
#include "models/json.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/query/query.h"
#include "tests/support/https_double.h"
#include "tests/support/replies.h"
#include "tests/support/response_rows.h"
#include "tools/host-simulator/simulator.h"

namespace {

constexpr int kActivitiesPerCharacter = 2000;
constexpr int kPageSize = 250;
// 2000 / 250 + 1 = 9, so pages 0 to 7 hold 250 activities each and page 8 holds none. The last
// page is empty only while the activity count is a multiple of the page size; 2,100 would give a
// last page of 100.
constexpr int kPages = kActivitiesPerCharacter / kPageSize + 1;  // the last one empty
constexpr std::int64_t kNewest = 1'760'000'000;
const std::vector<std::string> kCharacters{"2305843009300000001", "2305843009300000002",
                                           "2305843009300000003"};
// PagesOf picks from these with i % 6, so the modulus there has to change with the number of
// entries here.
constexpr std::int64_t kModes[] = {3, 5, 10, 46, 63, 84};

// The 3 and 46 in the path are the membershipType and membershipId that QueryJson sends, and the
// profile path served in E2EQuery carries them too; change them together.
std::string HistoryPath(const std::string& characterId) {
  return "/Platform/Destiny2/3/Account/46/Character/" + characterId + "/Stats/Activities/";
}

// Pages of one character, newest first; characters interleave in time.
std::vector<std::string> PagesOf(std::size_t character) {
  std::vector<std::string> pages;
  for (int page = 0; page < kPages; ++page) {
    std::vector<replies::Activity> activities;
    // The bound is clamped to the activity count: on page 8 the loop starts at 2000 with a limit
    // of 2000, so it never runs and the page is built from an empty list.
    for (int i = page * kPageSize; i < std::min((page + 1) * kPageSize, kActivitiesPerCharacter); ++i) {
      // Each game gets a 600-second slot of its own: activity 2 of character 1 lies (2 * 3 + 1) *
      // 600 = 4,200 seconds before kNewest. The casts make the arithmetic 64-bit before the
      // subtraction.
      const std::int64_t period =
          kNewest - (static_cast<std::int64_t>(i) * 3 + static_cast<std::int64_t>(character)) * 600;
      // The hashes repeat within 1000 to 1039 and 2000 to 2007, the ranges ActivityTable names.
      // The instance id uses the same i * 3 + character as the period, so no two of the 6,000
      // games share one.
      activities.push_back(
          {.period = models::FormatRfc3339({period, 0}).value(),
           .referenceId = 1000 + i % 40,
           .directorActivityHash = 2000 + i % 8,
           .instanceId = 9'000'000'000 + i * 3 + static_cast<std::int64_t>(character),
           .mode = kModes[i % 6],
           .modes = {},
           .duration = replies::StatValue{.value = 600.0 + i % 900, .display = "d"},
           .timePlayed = replies::StatValue{.value = 1, .display = "10m 0s"},
           .completed = replies::StatValue{.value = 1, .display = "Yes"},
           .standing = (i % 2 == 0) ? std::optional<replies::StatValue>({0, "Victory"}) : std::nullopt,
           .extraStats = 14});
    }
    pages.push_back(replies::Page(activities));
  }
  return pages;
}

std::string ActivityTable() {
  std::vector<replies::ActivityRow> rows;
  for (int i = 0; i < 40; ++i) rows.push_back({.hash = 1000 + i, .name = "Activity " + std::to_string(i)});
  for (int i = 0; i < 8; ++i) rows.push_back({.hash = 2000 + i, .name = "Playlist " + std::to_string(i)});
  return replies::ActivityTable(rows);
}

// Each row pairs the mode number with a different first value, 100 more: mode 5 gives 105, 5 and
// "Mode 5".
std::string ModeTable() {
  std::vector<replies::ModeRow> rows;
  for (const auto mode : kModes) rows.push_back({100 + mode, mode, "Mode " + std::to_string(mode)});
  return replies::ModeTable(rows);
}

struct Workload {
  std::vector<std::vector<std::string>> pages = {PagesOf(0), PagesOf(1), PagesOf(2)};
};

// Built once, on the first call, and shared read-only by the benchmarks. Callers reach it before
// their timed loops, so building the pages is not measured.
const Workload& TheWorkload() {
  static const Workload workload;
  return workload;
}

// The first id is preceded by a quote alone and later ones by a comma and a quote. The ids are
// inserted unescaped, which holds for strings of digits.
std::string QueryJson() {
  std::string characters;
  for (const auto& id : kCharacters) characters += (characters.empty() ? "\"" : ",\"") + id + "\"";
  return R"({"characters":[)" + characters + R"(],"profile":{"membershipType":3,"membershipId":"46"}})";
}

// Google Benchmark may call this several times while it settles the iteration count; each call
// sets up its own double and plugin process, outside the timed loop.
void E2EQuery(benchmark::State& state) {
  testsupport::HttpsDouble api;
  const auto& workload = TheWorkload();
  for (std::size_t c = 0; c < kCharacters.size(); ++c) {
    for (int page = 0; page < kPages; ++page) {
      api.ServeWhen(HistoryPath(kCharacters[c]), "page", std::to_string(page),
                    {.body = workload.pages[c][page]});
    }
  }
  std::string profile = replies::Profile({{kCharacters[0], 0}, {kCharacters[1], 1}, {kCharacters[2], 2}});
  api.Serve("/Platform/Destiny2/3/Profile/46/", {.body = profile});
  api.Serve("/Platform/Destiny2/Manifest/", {.body = replies::Manifest()});
  api.Serve(replies::kActivityTablePath, {.body = ActivityTable()});
  api.Serve(replies::kModeTablePath, {.body = ModeTable()});

  hostsim::LaunchOptions options;
  options.command = {QELMIRA_PLUGIN_PATH};
  options.plugin.id = "tarrowin-qelmira-datasource";
  // This assignment replaces the whole list, so the variables appended below must come after it.
  options.environment = testsupport::PluginEnvironmentFor(api);
  // The double is no Bungie: paced at Bungie's rate, the bench would time the limiter.
  options.environment.emplace_back("QELMIRA_API_RATE", "1000000");
  options.environment.emplace_back("GF_PLUGIN_CACHE_DIR", "off");  // a fresh process each run: no store
  auto host = hostsim::HostSimulator::Launch(options);
  // SkipWithError only marks the run as failed and does not leave the function, hence the return.
  if (!host) {
    state.SkipWithError(host.error().message.c_str());
    return;
  }
  hostsim::DataSource settings;
  settings.settings.decryptedSecureJsonData["apiKey"] = "bench-key";
  // The range is in milliseconds, the periods in seconds. Ending one second after kNewest keeps
  // the newest game, which lies exactly at kNewest, clear of the boundary.
  const std::vector<backend::DataQuery> queries{
      {.refId = "A", .timeRange = hostsim::RangeMs(0, (kNewest + 1) * 1000), .json = QueryJson()}};

  // The first query fills the caches and opens the connection.
  const std::size_t connectionsBefore = api.ConnectionCount();
  auto first = (*host)->Connection().QueryData(settings, queries);
  // Two failures are told apart: the call itself giving no reply, and a reply whose query "A"
  // carries an error. The second is read only when the first did not happen.
  if (!first || !(*first)["A"].error.empty()) {
    state.SkipWithError("the warm-up query failed");
    return;
  }
  state.counters["first_query_tls_handshakes"] =
      static_cast<double>(api.ConnectionCount() - connectionsBefore);

  std::size_t rows = 0;
  // Counted afresh after the warm-up, so that query's connections stay out of the per-query
  // figure.
  const std::size_t connectionsWarm = api.ConnectionCount();
  for (auto _ : state) {
    auto reply = (*host)->Connection().QueryData(settings, queries);
    // A reply passes only with exactly one frame that decoded. On failure the loop is left by
    // break, not return, so the host is still stopped below.
    if (!reply || (*reply)["A"].decoded.size() != 1 || !(*reply)["A"].decoded[0]) {
      state.SkipWithError("a query failed");
      break;
    }
    rows = (*reply)["A"].decoded[0]->Rows().value_or(0);
  }
  state.counters["rows"] = static_cast<double>(rows);
  // kAvgIterations divides by the iteration count: 5 new connections over 10 queries would show as
  // 0.5.
  state.counters["tls_handshakes_per_query"] = benchmark::Counter(
      static_cast<double>(api.ConnectionCount() - connectionsWarm), benchmark::Counter::kAvgIterations);
  (*host)->Stop();
}

// The result runs character by character, each newest first, so it is not in time order as a
// whole.
std::vector<models::DestinyHistoricalStatsPeriodGroup> DecodedActivities() {
  std::vector<models::DestinyHistoricalStatsPeriodGroup> activities;
  for (const auto& pages : TheWorkload().pages) {
    for (const auto& page : pages) {
      auto decoded = models::Decode<models::DestinyResponse<models::DestinyActivityHistoryResults>>(page);
      for (auto& activity : decoded->Response.Activities) activities.push_back(std::move(activity));
    }
  }
  return activities;
}

void DecodePages(benchmark::State& state) {
  const auto& workload = TheWorkload();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass, so it ends as the size of one pass over the pages; the multiplication by
    // the iterations after the loop gives the total.
    bytes = 0;
    for (const auto& pages : workload.pages) {
      for (const auto& page : pages) {
        auto decoded = models::Decode<models::DestinyResponse<models::DestinyActivityHistoryResults>>(page);
        benchmark::DoNotOptimize(decoded);
        bytes += page.size();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}

// Names as the caches answer them, from a plain map.
class TableNames final : public query::DefinitionNames {
 public:
  // The name is made from the number without a lookup and is never absent, so the frame benchmarks
  // do not exercise a missing name.
  std::optional<std::string> ModeName(std::int64_t modeType) override {
    return "Mode " + std::to_string(modeType);
  }
  std::optional<std::string> ActivityName(std::int64_t hash) override {
    return "Activity " + std::to_string(hash);
  }
};

void BuildFrame(benchmark::State& state) {
  auto activities = DecodedActivities();
  // Merges the three characters into one newest-first order, once and outside the timed loop, so
  // sorting is not part of the figure.
  std::ranges::sort(activities, std::ranges::greater{}, &models::DestinyHistoricalStatsPeriodGroup::Period);
  TableNames names;
  for (auto _ : state) {
    auto frame = testsupport::ResponseFrameOf(activities, true, names);
    benchmark::DoNotOptimize(frame);
  }
  state.counters["rows"] = static_cast<double>(activities.size());
}

void EncodeFrame(benchmark::State& state) {
  // Unlike in BuildFrame, the activities go in as decoded, unsorted; the frame is built once, and
  // only its encoding is timed.
  const auto activities = DecodedActivities();
  TableNames names;
  const auto frame = testsupport::ResponseFrameOf(activities, true, names);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = backend::EncodeArrow(frame);
    // A failed encoding counts as 0 bytes, so arrow_bytes shows 0 if the last one failed.
    bytes = encoded ? encoded->size() : 0;
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["arrow_bytes"] = static_cast<double>(bytes);
}

// Wall time is used because the plugin works in a process of its own, and this process's CPU time
// would leave that work out. The other three run in-process and keep the default CPU time.
BENCHMARK(E2EQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DecodePages)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(EncodeFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
