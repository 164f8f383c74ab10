// Clan dashboard figures: the plugin executable under the host simulator against the API double
// serving a clan of 100 members with three characters each (every 7th member's history private,
// nobody online), every reply delayed by D. The dashboard's four panels over 7 days (members
// active per day, time played per member, the fireteams' node graph and the activity table) send
// their queries at the same moment, each as a call of its own, as Grafana does: first in a fresh
// process, then a refresh after nobody played, then one after 10 members played
// (/double/clan/play), and once more at once, while those 10 count as changed still. For each it prints the
// wall time in units of D beside its goal, the double's requests by kind, the most in flight at once and the
// most begun within one second, and the plugin's CPU milliseconds and peak RSS. The activity table's first
// query alone, in a process of its own, is the anchor: one roster query keeps at most 10 requests in flight.
//
//   roster_bench [--latency MS] [--members N] [--smoke 1]
//
// The defaults are 1150 ms, the web API's own answer time, and 100 members; --smoke 1 runs every
// phase without judging the goals, for a short delay.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "tools/host-simulator/simulator.h"

namespace {

using benchsupport::ApiDouble;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kClan = R"("clan":{"groupId":"4107001"},"activityMode":0)";
constexpr std::int64_t kDays = 7;

struct Panel {
  const char* queryType;
  std::string json;
  std::chrono::milliseconds interval;
  std::int64_t maxDataPoints;
};

// The clan dashboard's panels.
std::vector<Panel> Dashboard() {
  const std::string clan(kClan);
  return {
      {"statistics", "{" + clan + R"(,"groupBy":"member"})", std::chrono::hours(24),
       1'000},                                                                            // active per day
      {"statistics", "{" + clan + R"(,"groupBy":"member"})", std::chrono::hours(12), 1},  // time per member
      {"fireteams", "{" + clan + "}", std::chrono::hours(12), 1'000},
      {"", "{" + clan + "}", std::chrono::hours(12), 1'000},  // the activity table
  };
}

struct Figures {
  double wallD = 0;
  benchsupport::TrafficJson traffic;
  double cpuMs = 0;
  double peakRssMb = 0;
  std::string error;
  std::vector<double> panelD;  // when each panel had its answer, in D
};

Figures Measure(hostsim::HostSimulator& host, const ApiDouble& api, const std::vector<Panel>& panels,
                int latencyMs) {
  const pid_t pid = host.Process().Pid();
  (void)api.Get("/double/reset");
  benchsupport::ResetPeakRss(pid);
  const double cpuBefore = benchsupport::CpuMs(pid);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const hostsim::DataSource source = benchsupport::Source(true);
  const auto start = Clock::now();
  std::vector<std::future<std::string>> answers;
  std::vector<double> panelD(panels.size());
  for (std::size_t p = 0; p < panels.size(); ++p) {
    answers.push_back(std::async(std::launch::async, [&, p, panel = panels[p]] {
      const auto done = [&] {
        panelD[p] = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / latencyMs;
      };
      auto reply =
          host.Connection().QueryData(source, {{.refId = "A",
                                                .queryType = panel.queryType,
                                                .maxDataPoints = panel.maxDataPoints,
                                                .interval = panel.interval,
                                                .timeRange = hostsim::RangeMs(now - kDays * 86'400'000, now),
                                                .json = panel.json}});
      done();
      if (!reply) return reply.error().Describe();
      return (*reply)["A"].error;
    }));
  }
  Figures figures;
  for (auto& answer : answers) {
    std::string error = answer.get();
    if (figures.error.empty()) figures.error = std::move(error);
  }
  figures.wallD = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / latencyMs;
  figures.cpuMs = benchsupport::CpuMs(pid) - cpuBefore;
  figures.peakRssMb = benchsupport::PeakRssMb(pid);
  figures.traffic = benchsupport::Traffic(api);
  figures.panelD = std::move(panelD);
  return figures;
}

// Prints one phase beside its goal; false when the goal is missed or a panel failed.
int failed = 0;  // phases whose panels did not all answer

bool Print(const char* phase, const Figures& figures, double goalD, std::int64_t mostRequests,
           bool membersPagesOnly) {
  if (!figures.error.empty()) ++failed;
  const std::int64_t requests = figures.traffic.Total();
  const auto pages = figures.traffic.requests.find("members page");
  const std::int64_t membersPages = pages == figures.traffic.requests.end() ? 0 : pages->second;
  const bool met = (goalD <= 0 || figures.wallD <= goalD) && requests <= mostRequests &&
                   (!membersPagesOnly || requests == membersPages) && figures.error.empty();
  std::string panels;
  for (const double d : figures.panelD)
    panels += (panels.empty() ? "" : " ") + std::to_string(d).substr(0, 4);
  std::printf("%-16s %7.2f %7s %6s %8lld %9lld %6lld %8.0f %7.1f  [%s] %s%s\n", phase, figures.wallD,
              goalD > 0 ? std::to_string(goalD).substr(0, 5).c_str() : "-",
              goalD <= 0 ? ""
              : met      ? "met"
                         : "MISSED",
              static_cast<long long>(requests), static_cast<long long>(figures.traffic.maxInFlight),
              static_cast<long long>(figures.traffic.maxPerSecond), figures.cpuMs, figures.peakRssMb,
              panels.c_str(), benchsupport::Requests(figures.traffic).c_str(),
              figures.error.empty() ? "" : ("  FAILED: " + figures.error).c_str());
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each phase as it is measured
  int latencyMs = 1150;
  int members = 100;
  bool smoke = false;  // goals are not judged: a short delay says nothing of them
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--latency") latencyMs = std::atoi(argv[i + 1]);
    if (std::string_view(argv[i]) == "--members") members = std::atoi(argv[i + 1]);
    if (std::string_view(argv[i]) == "--smoke") smoke = std::atoi(argv[i + 1]) != 0;
  }
  if (latencyMs <= 0 || members <= 0) {
    std::cerr << "usage: roster_bench [--latency MS] [--members N] [--smoke 1]\n";
    return 2;
  }
  const ApiDouble api({"--latency", std::to_string(latencyMs), "--clan-members", std::to_string(members),
                       "--clan-online-every", "0"});
  if (!api.Ok()) {
    std::cerr << "roster_bench: the API double did not start\n";
    return 1;
  }
  const double d = latencyMs / 1000.0;
  std::printf("D = %d ms; a clan of %d members, 3 characters each, %lld-day dashboard of 4 panels\n",
              latencyMs, members, static_cast<long long>(kDays));
  std::printf("%-16s %7s %7s %6s %8s %9s %6s %8s %7s  %s\n", "query", "wall/D", "goal/D", "", "requests",
              "in flight", "max/s", "CPU ms", "RSS MB", "[each panel's answer in D] requests by kind");
  int missed = 0;
  constexpr std::int64_t kAny = 1'000'000;
  {
    auto host = benchsupport::LaunchPlugin(api, "off");
    if (!host) {
      std::cerr << "roster_bench: " << host.error().message << "\n";
      return 1;
    }
    const Figures first = Measure(**host, api, Dashboard(), latencyMs);
    const double firstGoal = (static_cast<double>(first.traffic.Total()) / 20.0 + 3 * d) / d;
    missed += Print("first", first, firstGoal, kAny, false) ? 0 : 1;
    missed += Print("nobody played", Measure(**host, api, Dashboard(), latencyMs), 1.5, kAny, true) ? 0 : 1;
    (void)api.Get("/double/clan/play?members=10");
    missed += Print("10 played", Measure(**host, api, Dashboard(), latencyMs), 3, 45, false) ? 0 : 1;
    // Within 15 minutes of their games the 10 count as changed still: Bungie may not have indexed
    // those games yet. No goal: the figure shows what the indexing lag costs.
    Print("again, < 15 min", Measure(**host, api, Dashboard(), latencyMs), 0, kAny, false);
    (*host)->Stop();
  }
  {
    // The anchor: the activity table alone, whose walks share nothing with other panels.
    auto host = benchsupport::LaunchPlugin(api, "off");
    if (!host) return 1;
    const Figures alone = Measure(**host, api, {Dashboard().back()}, latencyMs);
    const double goal = (static_cast<double>(alone.traffic.Total()) / 20.0 + 3 * d) / d;
    Print("1 panel, first", alone, goal, kAny, false);
    (*host)->Stop();
  }
  return missed == 0 || (smoke && failed == 0) ? 0 : 1;
}
