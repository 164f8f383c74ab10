// The life of calls in the plugin executable, seen as the host sees it: settings saved while
// calls run, shutdown with calls stalled on the web API, and the metrics the host scrapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_double.h"
#include "tests/support/plugin_host.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/replies.h"
#include "tools/host-simulator/simulator.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kApiKey = "call-life-key";
constexpr std::int64_t kFromMs = 1'700'000'000'000;
constexpr std::int64_t kToMs = 1'800'000'000'000;
constexpr const char* kProbePath = "/Platform/Destiny2/2/Profile/4611686018522648296/";

std::string HistoryPath(const std::string& characterId) {
  return "/Platform/Destiny2/3/Account/46/Character/" + characterId + "/Stats/Activities/";
}

backend::DataQuery QueryOf(std::string refId, const std::string& characterId) {
  return {.refId = std::move(refId),
          .timeRange = hostsim::RangeMs(kFromMs, kToMs),
          .json = R"({"characters":[")" + characterId +
                  R"("],"profile":{"membershipType":3,"membershipId":"46"}})"};
}

// Data source 1 with the key, last saved at `updatedMs`.
hostsim::DataSource Keyed(std::int64_t updatedMs = 1000) {
  hostsim::DataSource source;
  source.settings.updated = backend::Milliseconds(std::chrono::milliseconds(updatedMs));
  source.settings.decryptedSecureJsonData["apiKey"] = kApiKey;
  return source;
}

class CallLifeTest : public testsupport::PluginHostTest {
 protected:
  void SetUp() override {
    api_.Serve("/Platform/Destiny2/Manifest/", {.body = replies::Manifest()});
    api_.Serve(replies::kActivityTablePath,
               {.body = replies::ActivityTable({{.hash = 10, .name = "Lost Sector"}})});
    api_.Serve(replies::kModeTablePath, {.body = replies::ModeTable({{7, 5, "Patrol"}})});
    LaunchWith(testsupport::PluginEnvironmentFor(api_));
  }

  // One page of two activities for the character, then the end of its history.
  void ServeHistory(const std::string& characterId) {
    const replies::Activity like = replies::CompletedActivity(10, 20, 5);
    api_.ServeWhen(HistoryPath(characterId), "page", "0",
                   {.body = replies::PageAt({1'750'000'300, 1'750'000'100}, like)});
    api_.ServeWhen(HistoryPath(characterId), "page", "1", {.body = replies::Page({})});
  }

  testsupport::HttpsDouble api_;
};

// Saving a data source's settings replaces its instance; calls of three queries that were
// running on the old one finish with it and its key, every query answered.
TEST_F(CallLifeTest, SettingsChangedUnderThreeQueryCallsGiveNoKeylessAnswer) {
  for (const char* character : {"1", "2", "3"}) ServeHistory(character);
  constexpr int kCallers = 4;
  constexpr int kCallsEach = 5;
  std::atomic<std::int64_t> saved{1000};
  std::atomic<bool> done{false};
  std::atomic<int> spanning{0};
  std::thread saver([&] {
    while (!done) {
      ++saved;
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::jthread> callers;
  std::mutex wrongLock;
  std::vector<std::string> wrong;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int n = 0; n < kCallsEach; ++n) {
        const std::int64_t began = saved.load();
        auto reply = host_->Connection().QueryData(Keyed(began),
                                                   {QueryOf("A", "1"), QueryOf("B", "2"), QueryOf("C", "3")});
        spanning += saved.load() != began ? 1 : 0;
        const std::lock_guard lock(wrongLock);
        if (!reply) {
          wrong.push_back(reply.error().Describe());
          continue;
        }
        for (const auto& [refId, answer] : *reply) {
          if (answer.status != 200 || answer.frames.size() != 1) wrong.push_back(refId + ": " + answer.error);
        }
        if (reply->size() != 3) wrong.push_back(std::to_string(reply->size()) + " answers");
      }
    });
  }
  callers.clear();
  done = true;
  saver.join();

  EXPECT_THAT(wrong, ::testing::IsEmpty());
  // The scene was set: calls ran while settings changed (a busy machine may leave a few calls
  // quicker than the saver's step).
  EXPECT_GE(spanning.load(), kCallers * kCallsEach / 2) << "most calls ran across a settings change";
  EXPECT_FALSE(host_->Process().Stderr().contains("API key not configured"));
}

// The host allows 2 s between Shutdown and its kill: 50 queries stalled on the web API end at
// once, and the process leaves with status 0 well within that.
TEST_F(CallLifeTest, ShutdownWithFiftyStalledQueriesExitsCleanlyWithinTheHostsLimit) {
  constexpr int kStalled = 50;
  // A character each, so that no query shares another's page request.
  const auto character = [](int i) { return std::to_string(900 + i); };
  const auto stalledRequests = [&] {
    std::size_t requests = 0;
    for (int i = 0; i < kStalled; ++i) requests += api_.RequestsTo(HistoryPath(character(i))).size();
    return requests;
  };
  for (int i = 0; i < kStalled; ++i) api_.Serve(HistoryPath(character(i)), {.stall = true});
  std::vector<std::jthread> callers;
  for (int i = 0; i < kStalled; ++i) {
    callers.emplace_back([&, i] {
      [[maybe_unused]] auto ignored = host_->Connection().QueryData(Keyed(), {QueryOf("A", character(i))});
    });
  }
  const auto arrived = std::chrono::steady_clock::now() + 30s;
  while (stalledRequests() < kStalled && std::chrono::steady_clock::now() < arrived) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(stalledRequests(), static_cast<std::size_t>(kStalled));

  const auto stop = host_->Stop();
  stopped_ = true;
  EXPECT_TRUE(stop.exit.Clean()) << stop.exit.Describe();
  EXPECT_FALSE(stop.killed);
  EXPECT_LT(stop.took, 2s);
  callers.clear();
  // The calls ended because their transfers stopped, not because the process left under them,
  // and no page went out after they ended.
  EXPECT_FALSE(host_->Process().Stderr().contains("calls still running at exit"));
  EXPECT_EQ(stalledRequests(), static_cast<std::size_t>(kStalled));
}

// What the host scrapes through CollectMetrics parses as Prometheus text and counts the web API
// requests each call made, by the kind of call; every request names the plugin and its version.
TEST_F(CallLifeTest, MetricsScrapedThroughTheHostProtocolCountTheRequestsOfEachCall) {
  ServeHistory("1");
  ServeHistory("2");
  api_.Serve(kProbePath, {.body = replies::Envelope("{}")});
  const auto reply = host_->Connection().QueryData(Keyed(), {QueryOf("A", "1"), QueryOf("B", "2")});
  ASSERT_TRUE(reply.has_value()) << reply.error().Describe();
  const std::size_t queryRequests = api_.Requests().size();
  const std::size_t historyPages =
      api_.RequestsTo(HistoryPath("1")).size() + api_.RequestsTo(HistoryPath("2")).size();
  ASSERT_EQ(historyPages, 2U);  // page 0 of each, short and so the last
  const auto health = host_->Connection().CheckHealth(Keyed());
  ASSERT_TRUE(health.has_value());
  ASSERT_EQ(health->status, backend::HealthStatus::Ok) << health->message;

  const auto text = host_->Connection().CollectMetrics();
  ASSERT_TRUE(text.has_value()) << text.error().Describe();
  const auto scraped = testsupport::ParsePrometheusText(*text);
  ASSERT_TRUE(scraped.has_value()) << scraped.error().message << "\n" << *text;

  const auto count = [&](const std::string& name, const std::set<std::string>& labels = {}) {
    return static_cast<std::size_t>(scraped->Sum(name, labels));
  };
  EXPECT_EQ(count("plugins_datasource_request_total"), queryRequests + 1);
  EXPECT_EQ(count("plugins_datasource_request_total", {R"(code="200")"}), queryRequests + 1);
  // The history pages at least went out for the query (definition fills may run on their own).
  EXPECT_GE(count("plugins_datasource_request_total", {R"(endpoint="queryData")"}), historyPages);
  EXPECT_EQ(scraped->Value("plugins_datasource_request_total", R"(code="200",endpoint="checkHealth")"), 1);
  EXPECT_EQ(count("plugins_datasource_request_duration_seconds_count"), queryRequests + 1);
  EXPECT_EQ(count("plugins_datasource_response_size_bytes_count"), queryRequests + 1);
  EXPECT_EQ(count("plugins_datasource_request_in_flight"), 0U);
  EXPECT_EQ(scraped->Value("plugins_active_instances"), 1);
  EXPECT_GT(scraped->Value("process_resident_memory_bytes").value_or(0), 0);

  for (const auto& request : api_.Requests()) {
    const auto agent = request.Header("user-agent").value_or("");
    EXPECT_TRUE(agent.starts_with("tarrowin-qelmira-datasource/") && agent.size() > 28) << agent;
  }
}

}  // namespace
