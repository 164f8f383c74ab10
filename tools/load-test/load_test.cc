// Load test: the plugin executable under many concurrent callers for a bounded time: data
// queries over several data sources, health checks, resource calls, and settings changes that
// replace instances while calls (three-query calls among them) run. Every answer is checked; the
// report gives throughput, latency percentiles, the keyless answers (calls that began before a
// settings change must still be answered with the key they began with), the plugin's peak memory
// and its resident size over time.
//
//   load-test [--seconds 30] [--callers 64] [--plugin PATH]
//
// Exits non-zero when an answer was wrong or missing, the plugin did not end cleanly, or its
// resident size kept growing after the warm-up.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_double.h"
#include "tests/support/replies.h"
#include "tools/host-simulator/simulator.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kApiKey = "load-key-4q7";
constexpr int kDataSources = 4;
// Times the three characters this gives the 120 rows that CheckQuery expects.
constexpr int kActivitiesPerCharacter = 40;
constexpr std::array<const char*, 3> kCharacters = {"101", "102", "103"};
constexpr std::int64_t kFromMs = 1'672'531'200'000;  // 2023-01-01
constexpr std::int64_t kToMs = 1'703'980'800'000;    // 2023-12-31
// The character ids, membership type and membership id must agree with kCharacters and the paths
// in ServeWebApi, or the double has no answer prepared for them.
constexpr std::string_view kQuery =
    R"({"characters":["101","102","103"],"profile":{"membershipType":3,"membershipId":"46"},"activityMode":0})";

using testsupport::Json;

// One page of activities, newest first, all inside the queried range.
std::string HistoryPage(int character) {
  std::vector<replies::Activity> activities;
  for (int i = 0; i < kActivitiesPerCharacter; ++i) {
    // Three hours per activity and one per character interleave the histories: character 0 lies 0,
    // 3, 6 hours before the end, character 1 lies 1, 4, 7. No two periods are equal, and a
    // combined result is newest first only if the three pages are merged by time. The oldest, i =
    // 39 of character 2, is 119 hours and a minute back, well inside the range.
    const std::int64_t period = kToMs / 1000 - 3600 * (i * 3 + character) - 60;
    activities.push_back({.period = replies::Rfc3339(period),
                          .referenceId = 10,
                          .directorActivityHash = 20,
                          .instanceId = period,
                          .mode = 5,
                          .modes = {5},
                          .duration = replies::StatValue{.value = 600.5, .display = "10m"},
                          .timePlayed = std::nullopt,
                          .completed = replies::StatValue{.value = 1, .display = "Yes"}});
  }
  return replies::Page(activities);
}

// Fixed answers for the web API requests. The checks in Load rest on them: three characters in the
// profile, two entries in the mode table, and the name Lost Sector under hash 10, the referenceId
// of each activity.
void ServeWebApi(testsupport::HttpsDouble& api) {
  api.Serve("/Platform/Destiny2/2/Profile/4611686018522648296/", Json(replies::Envelope("{}")));
  api.Serve("/Platform/Destiny2/3/Profile/46/", Json(replies::Profile({{"101", 0}, {"102", 1}, {"103", 2}})));
  for (std::size_t i = 0; i < kCharacters.size(); ++i) {
    const std::string path =
        std::string("/Platform/Destiny2/3/Account/46/Character/") + kCharacters[i] + "/Stats/Activities/";
    api.ServeWhen(path, "page", "0", Json(HistoryPage(static_cast<int>(i))));
    // An empty second page ends the history for a reader that goes on past page 0.
    api.ServeWhen(path, "page", "1", Json(replies::Page({})));
  }
  api.Serve("/Platform/Destiny2/Manifest/",
            Json(replies::Manifest("/content/activities.json", "/content/modes.json")));
  api.Serve(
      "/content/activities.json",
      Json(replies::ActivityTable({{.hash = 10, .name = "Lost Sector"}, {.hash = 20, .name = "Patrol"}})));
  api.Serve("/content/modes.json", Json(replies::ModeTable({{.hash = 1, .modeType = 5, .name = "Story"},
                                                            {.hash = 2, .modeType = 4, .name = "Raid"}})));
}

// kKinds is the number of kinds and sizes the arrays below. A new kind goes before it and needs a
// name at the same place in kKindNames and its own case in Answer, where default would otherwise
// run it as a profile search.
enum Kind { kQueryCall, kHealth, kListCharacters, kListModes, kSearch, kKinds };
constexpr std::array<const char*, kKinds> kKindNames = {
    "query (3 x 3 characters)", "health check", "list-characters", "list-activity-modes", "profile-search"};

// What one caller saw. Each thread writes just its own Outcome and main reads them after the join,
// so no lock is needed.
struct Outcome {
  std::vector<double> latenciesMs[kKinds];
  std::vector<std::string> wrong;  // the first few wrong answers, described
  long wrongCount = 0;
};

// Makes and judges the calls for all callers at once, hence the atomic counters. It owns neither
// the connection nor the array of last-updated times, and both must outlive it.
class Load {
 public:
  Load(hostsim::HostConnection& connection, std::atomic<std::int64_t>* updated)
      : connection_(connection), updated_(updated) {}

  // One call of `kind` for data source `source`; an empty result means a correct answer. Every
  // settings change carries the key, so an answer as from a data source without one is wrong,
  // also (above all) for a call whose instance a change replaced while it ran.
  std::string Call(Kind kind, int source) {
    // Read once and used twice: as the settings' last-updated value and, after the call, to see
    // whether the changer has moved on. With 1000 here and 1001 afterwards the call spanned a
    // change. The times only grow, so an unequal value is proof enough.
    const std::int64_t began = updated_[source].load();
    hostsim::DataSource dataSource;
    dataSource.settings.id = source + 1;
    dataSource.settings.uid = "load-" + std::to_string(source);
    dataSource.settings.updated = backend::Milliseconds(std::chrono::milliseconds(began));
    dataSource.settings.decryptedSecureJsonData["apiKey"] = kApiKey;
    auto wrong = Answer(kind, dataSource);
    const bool spanned = updated_[source].load() != began;
    spanning_ += spanned ? 1 : 0;
    spanningQueries_ += spanned && kind == kQueryCall ? 1 : 0;
    if (!wrong.empty() && Keyless(wrong)) {
      ++keyless_;
      keylessSpanning_ += spanned ? 1 : 0;
      return wrong;
    }
    // A failed exchange with the double is not held against the plugin: the call passes as correct
    // but is tallied apart, and main fails the run when such calls exceed 5%.
    if (FailedExchange(wrong)) {
      ++failedExchanges_;
      // Several callers can get here at once. The atomic counter needs no lock, the example string
      // does; the first example is kept.
      std::lock_guard lock(exampleLock_);
      if (failedExample_.empty()) failedExample_ = wrong;
      return "";
    }
    return wrong;
  }

  long Keyless() const { return keyless_.load(); }
  long KeylessSpanning() const { return keylessSpanning_.load(); }
  long Spanning() const { return spanning_.load(); }
  long SpanningQueries() const { return spanningQueries_.load(); }
  long FailedExchanges() const { return failedExchanges_.load(); }
  std::string FailedExample() const {
    std::lock_guard lock(exampleLock_);
    return failedExample_;
  }

 private:
  // The right answer to a web API exchange that failed (the double refusing or dropping a
  // connection under the load): the handler's error naming the failed request, or the fixed 500
  // of a resource that needs the web API.
  static bool FailedExchange(const std::string& wrong) {
    // Searched for anywhere in the text, because CheckQuery puts the query's name in front of the
    // status, as in "query A: 400 ...".
    for (const std::string_view prefix :
         {"400 unable to get characters: Get \"", "400 unable to get activity history: Get \"",
          "health: Health check request failed: Get \""}) {
      if (wrong.find(prefix) != std::string::npos) return true;
    }
    return wrong.starts_with("list-characters: 500 ") &&
           wrong.ends_with(R"({ "message": "unexpected error" })");
  }

  static bool Keyless(const std::string& wrong) {
    return wrong.ends_with("400 API key not configured") ||
           wrong.ends_with("health: API key not configured") ||
           wrong.ends_with(R"(500 { "message": "unexpected error" })");
  }

  // Makes the call, waits for its reply and compares it with what the doubles serve. A right
  // answer gives an empty string, any other a text that FailedExchange and Keyless recognise by
  // its wording, so the wording here and there must change together.
  std::string Answer(Kind kind, const hostsim::DataSource& dataSource) {
    switch (kind) {
      case kQueryCall:
        return CheckQuery(connection_.QueryData(dataSource, {QueryOf("A"), QueryOf("B"), QueryOf("C")}));
      case kHealth: {
        const auto reply = connection_.CheckHealth(dataSource);
        if (!reply) return reply.error().Describe();
        return reply->status == backend::HealthStatus::Ok && reply->message == "Data source is working"
                   ? ""
                   : "health: " + reply->message;
      }
      case kListCharacters:
        return CheckResource(
            "list-characters",
            connection_.CallResource(dataSource, {.path = "list-characters",
                                                  .method = "POST",
                                                  .headers = {},
                                                  .body = R"({"membershipType":3,"membershipId":"46"})"}),
            3);
      case kListModes:
        return CheckResource(
            "list-activity-modes",
            connection_.CallResource(
                dataSource, {.path = "list-activity-modes", .method = "GET", .headers = {}, .body = ""}),
            2);
      default: {
        const auto reply = connection_.CallResource(
            dataSource,
            {.path = "profile-search", .method = "POST", .headers = {}, .body = R"({"query":"Guardian"})"});
        if (!reply) return reply.error().Describe();
        return reply->status == 200 && reply->messages == 1 && reply->body == R"([{"name":"Guardian"}])"
                   ? ""
                   : "profile-search: " + std::to_string(reply->status) + " " + reply->body;
      }
    }
  }

  static backend::DataQuery QueryOf(std::string refId) {
    return {.refId = std::move(refId),
            .timeRange = hostsim::RangeMs(kFromMs, kToMs),
            .json = std::string(kQuery)};
  }

  // Works from the outside in: one answer per query, each with status 200 and one decoded frame,
  // then the frame's shape, order and names. The later steps dereference what the earlier ones
  // have checked.
  static std::string CheckQuery(const hostsim::RpcResult<hostsim::QueryReply>& reply) {
    if (!reply) return reply.error().Describe();
    if (reply->size() != 3) return "query: " + std::to_string(reply->size()) + " answers for 3 queries";
    for (const auto& [refId, answer] : *reply) {
      if (answer.status != 200 || answer.decoded.size() != 1 || !answer.decoded[0]) {
        return "query " + refId + ": " + std::to_string(answer.status) + " " + answer.error;
      }
      const auto& frame = *answer.decoded[0];
      // Rows() can come back without a count, so that is tested before the comparison with 3 * 40
      // = 120.
      const auto rows = frame.Rows();
      if (frame.name != "response" || frame.refId != refId || !rows ||
          *rows != kCharacters.size() * kActivitiesPerCharacter || frame.fields.empty()) {
        return "query " + refId + ": unexpected frame";
      }
      // Newest first, across the three characters.
      const auto& times = std::get<std::vector<backend::Time>>(frame.fields[0].values);
      if (!std::is_sorted(times.begin(), times.end(), std::greater<>()))
        return "query " + refId + ": not newest first";
      // One string column with the name is enough, wherever it stands. It shows that hash 10 was
      // looked up in the served activity table.
      bool named = false;
      for (const auto& field : frame.fields) {
        if (const auto* texts = std::get_if<std::vector<std::string>>(&field.values)) {
          named = named || std::find(texts->begin(), texts->end(), "Lost Sector") != texts->end();
        }
      }
      if (!named) return "query " + refId + ": activity names missing";
    }
    return "";
  }

  // Counts opening braces instead of parsing the JSON, so the row count is right just for lists of
  // flat objects: three characters give three braces. A nested object would add to the count.
  static std::string CheckResource(const std::string& path,
                                   const hostsim::RpcResult<hostsim::ResourceReply>& reply, int rows) {
    if (!reply) return reply.error().Describe();
    int objects = 0;
    for (const char c : reply->body) objects += c == '{' ? 1 : 0;
    if (reply->status != 200 || reply->messages != 1 || objects != rows) {
      return path + ": " + std::to_string(reply->status) + " " + reply->body;
    }
    return "";
  }

  hostsim::HostConnection& connection_;
  std::atomic<std::int64_t>* updated_;
  std::atomic<long> keyless_{0};
  std::atomic<long> keylessSpanning_{0};
  std::atomic<long> spanning_{0};
  std::atomic<long> spanningQueries_{0};
  std::atomic<long> failedExchanges_{0};
  mutable std::mutex exampleLock_;
  std::string failedExample_;
};

// Finds a line such as "VmRSS: 51200 kB" and returns 51200: stoull skips the blanks after the key
// and stops before the unit. The key must include its colon. Gives 0 when the line or the file is
// not there, as after the process has gone.
std::size_t ProcStatusKb(pid_t pid, std::string_view key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
  }
  return 0;
}

// Picks the nearest value without interpolating. The list must be in ascending order and p between
// 0 and 1: for 10 values p = 0.9 gives 0.9 * 9 + 0.5 = 8.6, so index 8, the ninth. An empty list
// gives 0.
double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

// Starts the doubles and the plugin, runs the callers until the deadline, stops everything and
// then judges the collected numbers. Returns 0 when the run passed, 1 when it failed or the plugin
// did not start, and 2 for an unknown flag.
int main(int argc, char** argv) {
  int seconds = 30;
  int callers = 64;
  std::string plugin = QELMIRA_PLUGIN_PATH;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds")
      seconds = std::atoi(argv[i + 1]);
    else if (flag == "--callers")
      callers = std::atoi(argv[i + 1]);
    else if (flag == "--plugin")
      plugin = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--callers N] [--plugin PATH]\n", argv[0]);
      return 2;
    }
  }

  // Declared before the host, so they are destroyed after it and the plugin has its servers for as
  // long as it runs.
  testsupport::HttpsDouble api;
  testsupport::HttpsDouble search;
  ServeWebApi(api);
  search.Serve("/players/0/Guardian/", Json(R"([{"name":"Guardian"}])"));
  const std::string trust = api.CaFile();  // the doubles share one CA

  // The environment points both web origins at the doubles and names their CA file, without which
  // their certificates would not be accepted.
  hostsim::LaunchOptions options;
  options.command = {plugin};
  options.plugin.id = "tarrowin-qelmira-datasource";
  options.environment = {
      {"QELMIRA_API_ORIGIN", api.Origin()},
      {"QELMIRA_SEARCH_ORIGIN", search.Origin()},
      {"SSL_CERT_FILE", trust},
      // The double is no Bungie: paced at Bungie's rate, the run would measure the limiter.
      {"QELMIRA_API_RATE", "1000000"},
      // Memory only: a run leaves nothing behind and measures no disk.
      {"GF_PLUGIN_CACHE_DIR", "off"}};
  auto launched = hostsim::HostSimulator::Launch(options);
  if (!launched) {
    std::fprintf(stderr, "cannot start the plugin: %s\n", launched.error().message.c_str());
    return 1;
  }
  auto& host = **launched;
  const pid_t pid = host.Process().Pid();

  std::atomic<std::int64_t> updated[kDataSources];
  for (auto& each : updated) each = 1000;
  Load load(host.Connection(), updated);

  const auto start = Clock::now();
  // Checked before each call, so one begun just in time runs on past it; elapsed is taken after
  // the join and includes that tail.
  const auto deadline = start + std::chrono::seconds(seconds);
  std::atomic<bool> done{false};
  std::atomic<long> replacements{0};
  // Sized before the threads start and not resized, since each caller keeps a reference to its
  // element.
  std::vector<Outcome> outcomes(static_cast<std::size_t>(callers));
  std::vector<std::pair<double, std::size_t>> rss;  // seconds since start, kB

  std::thread sampler([&] {
    while (!done) {
      rss.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(),
                       ProcStatusKb(pid, "VmRSS:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // Settings changes: a new last-updated time makes the next call replace the instance; often
  // enough that many calls run across one.
  std::thread changer([&] {
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      // Takes the data sources in turn, so each one changes about every 100 ms.
      ++updated[replacements++ % kDataSources];
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      auto& outcome = outcomes[static_cast<std::size_t>(t)];
      for (long n = 0; Clock::now() < deadline; ++n) {
        // Caller t starts at kind t % 5 and moves to the next data source after five calls: caller
        // 1 makes kinds 1, 2, 3, 4, 0 on source 1, then the same on source 2. This spreads the
        // kinds and sources over the callers at any moment.
        const auto kind = static_cast<Kind>((t + n) % kKinds);
        const auto began = Clock::now();
        const auto wrong = load.Call(kind, static_cast<int>((t + n / kKinds) % kDataSources));
        // Includes building the settings and checking the answer, not the round trip alone.
        outcome.latenciesMs[kind].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        if (!wrong.empty()) {
          ++outcome.wrongCount;
          if (outcome.wrong.size() < 3) outcome.wrong.push_back(kKindNames[kind] + std::string(": ") + wrong);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Set once the callers have ended, so that settings changes and memory samples go on for as long
  // as there is load. After the join of the sampler, rss can be read without a lock.
  done = true;
  changer.join();
  sampler.join();
  // Read before Stop, as /proc has no entry for a process that has ended and been reaped.
  const std::size_t peakKb = ProcStatusKb(pid, "VmHWM:");
  const auto stop = host.Stop();

  // Report.
  long calls = 0;
  long wrong = 0;
  std::printf("load test: %d callers, %.1f s, %d data sources, %ld settings changes\n", callers, elapsed,
              kDataSources, replacements.load());
  std::printf("%-26s %8s %9s %9s %9s %9s\n", "call", "count", "p50 ms", "p90 ms", "p99 ms", "max ms");
  std::vector<double> all;
  for (int kind = 0; kind < kKinds; ++kind) {
    std::vector<double> latencies;
    for (auto& outcome : outcomes)
      latencies.insert(latencies.end(), outcome.latenciesMs[kind].begin(), outcome.latenciesMs[kind].end());
    std::sort(latencies.begin(), latencies.end());
    all.insert(all.end(), latencies.begin(), latencies.end());
    calls += static_cast<long>(latencies.size());
    std::printf("%-26s %8zu %9.2f %9.2f %9.2f %9.2f\n", kKindNames[kind], latencies.size(),
                Percentile(latencies, 0.5), Percentile(latencies, 0.9), Percentile(latencies, 0.99),
                latencies.empty() ? 0 : latencies.back());
  }
  // Sorted again, because it holds one sorted run per kind, placed end to end.
  std::sort(all.begin(), all.end());
  std::printf("%-26s %8zu %9.2f %9.2f %9.2f %9.2f\n", "all", all.size(), Percentile(all, 0.5),
              Percentile(all, 0.9), Percentile(all, 0.99), all.empty() ? 0 : all.back());
  std::printf("throughput: %.0f calls/s; web API requests served by the double: %zu\n", calls / elapsed,
              api.Requests().size());
  std::printf(
      "calls that began before a settings change of their data source and ended after it: %ld "
      "(%ld of them 3-query calls)\n",
      load.Spanning(), load.SpanningQueries());
  std::printf(
      "keyless answers (\"API key not configured\"): %ld for calls that began before a change, %ld in all\n",
      load.KeylessSpanning(), load.Keyless());
  std::printf("calls answered with a failed web API exchange: %ld (%.2f%%)%s%s\n", load.FailedExchanges(),
              100.0 * static_cast<double>(load.FailedExchanges()) / static_cast<double>(std::max(calls, 1L)),
              load.FailedExchanges() ? ", for example: " : "", load.FailedExample().c_str());
  for (const auto& outcome : outcomes) {
    // Includes the keyless answers, which Call returns as wrong.
    wrong += outcome.wrongCount;
    for (const auto& text : outcome.wrong) std::printf("WRONG: %s\n", text.c_str());
  }

  // Flat after the warm-up: the resident size over the last quarter against the second quarter.
  auto average = [&](double from, double to) {
    double sum = 0;
    int count = 0;
    for (const auto& [at, kb] : rss) {
      // The bounds are fractions of the run. The upper one is excluded, so a sample on the border
      // of two windows counts once. In a 30 s run 0.25 to 0.5 covers 7.5 to 15 s, about 15
      // samples.
      if (at >= from * elapsed && at < to * elapsed) {
        sum += static_cast<double>(kb);
        ++count;
      }
    }
    return count == 0 ? 0.0 : sum / count;
  };
  const double early = average(0.25, 0.5);
  // Slightly above 1, because the sampler may take a last sample just after elapsed was measured.
  const double late = average(0.75, 1.01);
  // 40 MB early and 50 MB late give 0.25, which still passes the limit below. Without an early
  // sample the growth is 0.
  const double growth = early > 0 ? (late - early) / early : 0;
  std::printf(
      "plugin memory: peak (VmHWM) %.1f MB; resident %.1f MB after warm-up, %.1f MB at the end (%+.1f%%)\n",
      peakKb / 1024.0, early / 1024.0, late / 1024.0, growth * 100);
  std::printf("plugin exit: %s after %lld ms\n", stop.exit.Describe().c_str(),
              static_cast<long long>(stop.took.count()));

  bool ok = true;
  if (wrong != 0) {
    std::printf("FAILED: %ld of %ld calls got a wrong or missing answer\n", wrong, calls);
    ok = false;
  }
  // The 5% limit in whole numbers: of 1000 calls, 50 failed exchanges pass and 51 do not.
  if (load.FailedExchanges() * 20 > calls) {
    std::printf("FAILED: more than 5%% of the calls saw a failed web API exchange\n");
    ok = false;
  }
  if (!stop.exit.Clean() || stop.killed) {
    std::printf("FAILED: the plugin did not end cleanly\n");
    ok = false;
  }
  if (growth > 0.25) {
    std::printf("FAILED: resident size grew by more than 25%% after the warm-up\n");
    ok = false;
  }
  std::printf(ok ? "load test passed: every call got exactly one correct answer\n" : "load test FAILED\n");
  return ok ? 0 : 1;
}
