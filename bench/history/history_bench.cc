// Dashboard figures: the plugin executable under the host simulator against the API double,
// every reply of the double delayed by D. For 3 characters over 7, 90 and 365 days it makes the
// first query of a fresh process, a refresh, and a refresh of six panels sending the query at the
// same moment, once with the history cache on and once with it off, and prints for each: wall
// time in units of D, the double's requests by kind, the most requests in flight, the plugin's
// CPU milliseconds, the rows answered and the CPU milliseconds per 1,000 of them, and its peak
// RSS. The walks ask pages ahead (the plugin's default) and, as the anchor in the same run, page
// by page (pages_in_flight 1). With the store on disk: the first query of a process over a fresh
// store against one with the store off, and the first query after a restart over a warm store
// (365 days); opening the store and reading the tables, and the store's size per held game and
// per table. Last, the anchor of the CPU per 1,000 rows: the same year's pages fetched over the
// plugin's own transport in this process, nothing decoded, and then parsed by simdjson alone.
// With the cache on and no store, a statistics query of 8 stats over the same 365 days follows,
// warm: its CPU milliseconds are the aggregation's cost over some 6,600 held games. Their mean
// over 10 warm queries, beside that of 10 warm activities queries over the same held games as
// the anchor, gives the figure finer than the clock's ticks.
//
//   history_bench [--latency MS]    (default 1150, the web API's own answer time for a page)
//   history_bench --warm QUERIES    the warm means alone, of QUERIES each, after one walk (for a profiler)
#include <simdjson.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "models/json.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/definitions.h"
#include "pkg/bungieApi/transport.h"
#include "pkg/query/history.h"
#include "pkg/store/store.h"
#include "tools/host-simulator/simulator.h"

namespace {

using benchsupport::ApiDouble;
using benchsupport::CpuMs;
using benchsupport::PeakRssMb;
using benchsupport::Requests;
using benchsupport::ResetPeakRss;
using benchsupport::Source;
using benchsupport::TrafficJson;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMembershipId = "4611686018400012345";
const std::vector<std::string> kCharacters{"2305843009300000001", "2305843009300000002",
                                           "2305843009300000003"};

// The API double serving 400 days of six games a day per character.
std::vector<std::string> DoubleArguments(int latencyMs) {
  return {"--days", "400", "--per-day", "6", "--latency", std::to_string(latencyMs)};
}

struct Figures {
  double wallD = 0;
  TrafficJson traffic;
  double cpuMs = 0;
  double peakRssMb = 0;
  std::size_t rows = 0;  // of every frame of the answer
  std::string error;

  // The plugin's CPU milliseconds per 1,000 rows answered (0 without rows).
  double CpuPerThousandRows() const { return rows == 0 ? 0 : cpuMs * 1000.0 / static_cast<double>(rows); }
};

// The dashboard's query; `extra` adds members to it.
std::string QueryJson(std::string_view extra = "") {
  std::string characters;
  for (const auto& id : kCharacters) characters += (characters.empty() ? "\"" : ",\"") + id + "\"";
  return R"({"characters":[)" + characters + R"(],"profile":{"membershipType":3,"membershipId":")" +
         std::string(kMembershipId) + R"("})" + std::string(extra) + "}";
}

constexpr std::string_view kStatisticsMembers =
    R"(,"stats":["kills","deaths","assists","killsDeathsRatio","efficiency","killsDeathsAssists",)"
    R"("score","averageScorePerKill"],"groupBy":"mode")";

Figures Measure(hostsim::HostSimulator& host, const ApiDouble& api, const hostsim::DataSource& source,
                int days, int latencyMs, int panels = 1, bool statistics = false) {
  const pid_t pid = host.Process().Pid();
  (void)api.Get("/double/reset");
  ResetPeakRss(pid);
  const double cpuBefore = CpuMs(pid);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto start = Clock::now();
  const auto ask = [&] {
    return host.Connection().QueryData(
        source, {{.refId = "A",
                  .queryType = statistics ? "statistics" : "",
                  .maxDataPoints = 1'000,
                  .interval = std::chrono::hours(12),
                  .timeRange = hostsim::RangeMs(now - std::int64_t{days} * 86'400'000, now),
                  .json = statistics ? QueryJson(kStatisticsMembers) : QueryJson()}});
  };
  // Grafana sends each panel's query as a call of its own, all at once.
  std::vector<std::future<decltype(ask())>> others;
  for (int panel = 1; panel < panels; ++panel) others.push_back(std::async(std::launch::async, ask));
  auto reply = ask();
  for (auto& other : others) {
    auto answered = other.get();
    if (reply && (!answered || !(*answered)["A"].error.empty())) reply = std::move(answered);
  }
  const auto elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  Figures figures;
  figures.wallD = elapsed / latencyMs;
  figures.cpuMs = CpuMs(pid) - cpuBefore;
  figures.peakRssMb = PeakRssMb(pid);
  if (!reply) {
    figures.error = reply.error().Describe();
  } else if (!(*reply)["A"].error.empty()) {
    figures.error = (*reply)["A"].error;
  } else {
    for (const auto& frame : (*reply)["A"].decoded) {
      if (frame) figures.rows += frame->Rows().value_or(0);
    }
  }
  figures.traffic = benchsupport::Traffic(api);
  return figures;
}

// The path of a character's history page of 250 games.
std::string HistoryPagePath(const std::string& character, int page) {
  return "/Platform/Destiny2/3/Account/" + std::string(kMembershipId) + "/Character/" + character +
         "/Stats/Activities/?count=250&page=" + std::to_string(page);
}

// Bytes held per activity: the held form of every activity the double serves for one character.
double HeldBytesPerActivity(const ApiDouble& api) {
  std::size_t bytes = 0;
  std::size_t activities = 0;
  for (int page = 0;; ++page) {
    auto body = api.Get(HistoryPagePath(kCharacters[0], page));
    auto decoded = models::Decode<models::DestinyResponse<models::DestinyActivityHistoryResults>>(
        models::PadForParsing(body));
    if (!decoded || decoded->Response.Activities.empty()) break;
    for (const auto& activity : decoded->Response.Activities) {
      bytes += query::HeldActivity::From(activity).MemoryBytes();
      ++activities;
    }
  }
  return activities == 0 ? 0 : static_cast<double>(bytes) / static_cast<double>(activities);
}

// The anchor of the plugin's CPU per 1,000 rows, measured in this process: a year of each
// character's pages fetched over the plugin's own transport one after another, nothing decoded,
// then the same bytes parsed by simdjson alone. No plugin can answer those rows for less than
// the two together.
void ExchangeAnchor(const ApiDouble& api, int days) {
  // As the plugin is started: trusting the double's certificate alone.
  ::setenv("SSL_CERT_FILE", api.CaFile().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  const auto transport = bungieApi::NewHttpClient(api.CaFile());
  const auto cpuNowMs = [] {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return (static_cast<double>(now.tv_sec) * 1e3) + (static_cast<double>(now.tv_nsec) / 1e6);
  };
  const int pages = ((days * 6) + 249) / 250;  // of 250 games, at six a day
  std::vector<std::string> bodies;
  const double fetchStart = cpuNowMs();
  for (const auto& character : kCharacters) {
    for (int page = 0; page < pages; ++page) {
      auto reply = transport->Exchange({.url = api.Origin() + HistoryPagePath(character, page),
                                        .headers = {{"X-API-Key", "bench"}},
                                        .timeout = std::chrono::seconds(30)});
      if (!reply || reply->status != 200) {
        std::printf("exchange anchor: page %d failed: %s\n", page,
                    reply ? std::to_string(reply->status).c_str() : reply.error().message.c_str());
        return;
      }
      bodies.push_back(std::move(reply->body));
    }
  }
  const double fetchMs = cpuNowMs() - fetchStart;
  std::size_t rows = 0;
  const double parseStart = cpuNowMs();
  simdjson::dom::parser parser;  // kept across the pages, as the plugin keeps its parsers
  for (std::string& body : bodies) {
    simdjson::dom::array activities;
    const auto json = models::PadForParsing(body);
    if (parser.parse(json.text().data(), json.text().size(), false)["Response"]["activities"].get(
            activities) == simdjson::SUCCESS) {
      rows += activities.size();
    }
  }
  const double parseMs = cpuNowMs() - parseStart;
  const double perThousand = rows == 0 ? 0 : 1000.0 / static_cast<double>(rows);
  std::printf(
      "%-5d exchange anchor: %zu rows in %zu pages; fetched %.1f CPU ms (%.1f per 1k rows), bare parse "
      "%.1f CPU ms (%.1f per 1k rows), together %.1f per 1k rows\n",
      days, rows, bodies.size(), fetchMs, fetchMs * perThousand, parseMs, parseMs * perThousand,
      (fetchMs + parseMs) * perThousand);
}

backend::Result<std::unique_ptr<hostsim::HostSimulator>> Launch(const ApiDouble& api,
                                                                const std::string& cacheDir,
                                                                const char* pagesInFlight = "8") {
  return benchsupport::LaunchPlugin(api, cacheDir, {{"QELMIRA_PAGES_IN_FLIGHT", pagesInFlight}});
}

void Print(int days, const char* phase, const char* cache, const Figures& figures) {
  std::printf("%-5d %-9s %-15s %8.2f %9lld %8.0f %7zu %9.1f %8.1f  %s%s\n", days, phase, cache, figures.wallD,
              static_cast<long long>(figures.traffic.maxInFlight), figures.cpuMs, figures.rows,
              figures.CpuPerThousandRows(), figures.peakRssMb, Requests(figures.traffic).c_str(),
              figures.error.empty() ? "" : ("  FAILED: " + figures.error).c_str());
}

// The statistics query twice after the walks, then the mean CPU of `queries` warm statistics
// queries beside that of as many warm activities queries over the same held games, taken in
// turns. Answers the failures.
int WarmFigures(hostsim::HostSimulator& host, const ApiDouble& api, int days, int latencyMs,
                int queries = 10) {
  int failures = 0;
  for (const char* phase : {"stats", "stats"}) {
    const Figures figures = Measure(host, api, Source(true), days, latencyMs, 1, /*statistics=*/true);
    Print(days, phase, "on", figures);
    failures += figures.error.empty() ? 0 : 1;
  }
  double cpuMs[2] = {0, 0};  // statistics, activities
  for (int i = 0; i < queries; ++i) {
    for (const bool statistics : {true, false}) {
      const Figures figures = Measure(host, api, Source(true), days, latencyMs, 1, statistics);
      cpuMs[statistics ? 0 : 1] += figures.cpuMs;
      failures += figures.error.empty() ? 0 : 1;
    }
  }
  std::printf("%-5d warm, mean of %d queries: statistics %.1f CPU ms, activities %.1f CPU ms\n", days,
              queries, cpuMs[0] / queries, cpuMs[1] / queries);
  return failures;
}

// The store's own figures, read in this process from the folder a plugin left: the time to open
// it and publish the tables, and the bytes of each table and of the held games.
void StoreFigures(const std::filesystem::path& folder) {
  const auto start = Clock::now();
  auto opened = store::Store::Open(folder, {});
  if (!opened) {
    std::printf("store: cannot open: %s\n", opened.error().message.c_str());
    return;
  }
  const auto disk = *opened;
  const bungieApi::DefinitionCaches caches({.now = {}, .backOff = std::chrono::seconds(60), .disk = disk});
  const auto tables = caches.Current();
  const double openMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("store open + reading the tables: %.1f ms (%zu activity names, %zu modes%s)\n", openMs,
              tables.activities ? tables.activities->size() : 0,
              tables.modes ? tables.modes->definitions.size() : 0,
              tables.activities && tables.modes ? "" : "; TABLES MISSING");
  const std::string check = caches.ManifestVersion().value_or("") + "|en|1";
  for (const char* table : {"DestinyActivityDefinition", "DestinyActivityModeDefinition"}) {
    const auto found = disk->Get("definitions", table, check);
    std::printf("table %s: %zu bytes\n", table, found ? found->blob.size() : 0);
  }
  std::size_t bytes = 0;
  std::size_t games = 0;
  for (const auto& character : kCharacters) {
    const auto found = disk->Get(
        "histories", "bench|3|" + std::string(kMembershipId) + "|" + character + "|0", query::kHeldFormat);
    if (!found) continue;
    bytes += found->blob.size();
    if (const auto kept = query::DecodeHeldHistory(found->blob)) games += kept->run.size();
  }
  std::printf("held histories: %zu games in %zu bytes, %.1f bytes per game; file %.1f MB\n", games, bytes,
              games == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(games),
              static_cast<double>(std::filesystem::file_size(disk->File())) / 1e6);
  disk->Close();
}

// The double's tables are small; Bungie's activity table has thousands of names. A table of
// 50,000 names of 24 bytes, kept and read back through a store of its own, bounds the cost.
void LargeTableFigures(const std::filesystem::path& folder) {
  bungieApi::ActivityNames::Builder builder;
  for (std::int64_t i = 0; i < 50'000; ++i)
    builder.Add(1'000'003 * i, "Activity name number " + std::to_string(i));
  const std::string blob = std::move(builder).Build().Encode();
  std::filesystem::create_directory(folder);
  {
    auto opened = store::Store::Open(folder, {});
    if (!opened) return;
    (*opened)->Put("definitions", "large", "check", blob);
    (*opened)->Close();
  }
  const auto start = Clock::now();
  auto opened = store::Store::Open(folder, {});
  if (!opened) return;
  const auto found = (*opened)->Get("definitions", "large", "check");
  const auto names = found ? bungieApi::ActivityNames::Decode(found->blob) : std::nullopt;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("store open + reading a table of 50,000 names (%zu bytes): %.1f ms%s\n", blob.size(), ms,
              names && names->size() == 50'000 ? "" : "; NOT READ BACK");
  (*opened)->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int latencyMs = 1150;
  int warmQueries = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--latency") latencyMs = std::atoi(argv[i + 1]);
    if (std::string_view(argv[i]) == "--warm") warmQueries = std::atoi(argv[i + 1]);
  }
  if (latencyMs <= 0 || warmQueries < 0) {
    std::cerr << "usage: history_bench [--latency MS] [--warm QUERIES]\n";
    return 2;
  }
  const ApiDouble api(DoubleArguments(latencyMs));
  if (!api.Ok()) {
    std::cerr << "history_bench: the API double did not start\n";
    return 1;
  }
  std::printf("D = %d ms; 3 characters, 400 days of 6 activities a day each\n", latencyMs);
  std::printf("%-5s %-9s %-15s %8s %9s %8s %7s %9s %8s  %s\n", "days", "query", "cache", "wall/D",
              "in flight", "CPU ms", "rows", "ms/1k row", "RSS MB", "requests");
  int failures = 0;
  if (warmQueries > 0) {
    // The warm queries alone (for a profiler): one walk of the year, then the warm means.
    auto host = Launch(api, "off");
    if (!host) {
      std::cerr << "history_bench: " << host.error().message << "\n";
      return 1;
    }
    const Figures walk = Measure(**host, api, Source(true), 365, latencyMs);
    Print(365, "first", "on", walk);
    failures += (walk.error.empty() ? 0 : 1) + WarmFigures(**host, api, 365, latencyMs, warmQueries);
    (*host)->Stop();
    std::printf("held per activity (all 19 values of its page): %.0f bytes\n", HeldBytesPerActivity(api));
    return failures == 0 ? 0 : 1;
  }
  std::string folderName = "/tmp/history-bench-store-XXXXXX";
  if (::mkdtemp(folderName.data()) == nullptr) return 1;
  const std::filesystem::path folder = folderName;
  int fresh = 0;
  for (const int days : {7, 90, 365}) {
    // The history cache on with the store off and on (a fresh folder each), then the cache off;
    // each walking with pages ahead, and the cache on and off page by page as well.
    struct Mode {
      const char* name;
      bool cache;
      bool disk;
      const char* pagesInFlight;
    };
    for (const Mode& mode :
         {Mode{"on", true, false, "8"}, Mode{"on+disk", true, true, "8"}, Mode{"off", false, false, "8"},
          Mode{"on, 1 page", true, false, "1"}, Mode{"off, 1 page", false, false, "1"}}) {
      const auto where = folder / ("fresh-" + std::to_string(fresh++));
      auto host = Launch(api, mode.disk ? where.string() : "off", mode.pagesInFlight);
      if (!host) {
        std::cerr << "history_bench: " << host.error().message << "\n";
        return 1;
      }
      for (const auto& [phase, panels] : {std::pair{"first", 1}, {"refresh", 1}, {"6 panels", 6}}) {
        const Figures figures = Measure(**host, api, Source(mode.cache), days, latencyMs, panels);
        Print(days, phase, mode.name, figures);
        failures += figures.error.empty() ? 0 : 1;
      }
      if (std::string_view(mode.name) == "on" && days == 365)
        failures += WarmFigures(**host, api, days, latencyMs);
      (*host)->Stop();
    }
  }

  // A restart over a warm store: the first process walks the year and ends; the next one's first
  // query asks page 0 per character and the manifest, and shows names without any table.
  const auto warm = folder / "warm";
  for (const char* phase : {"walk", "restart"}) {
    auto host = Launch(api, warm.string());
    if (!host) return 1;
    const Figures figures = Measure(**host, api, Source(true), 365, latencyMs);
    Print(365, phase, "on+disk", figures);
    failures += figures.error.empty() ? 0 : 1;
    (*host)->Stop();
  }
  StoreFigures(warm);
  LargeTableFigures(folder / "large");
  ExchangeAnchor(api, 365);
  std::filesystem::remove_all(folder);
  std::printf("held per activity (all 19 values of its page): %.0f bytes\n", HeldBytesPerActivity(api));
  return failures == 0 ? 0 : 1;
}
