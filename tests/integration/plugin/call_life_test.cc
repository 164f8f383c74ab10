// The life of calls in the plugin executable, seen as the host sees it: settings saved while
// calls run, shutdown with calls stalled on the web API, and the metrics the host scrapes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/https_double.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/replies.h"
#include "tools/host-simulator/simulator.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kApiKey = "call-life-key";
constexpr std::int64_t kFromMs = 1'700'000'000'000;
constexpr std::int64_t kToMs = 1'800'000'000'000;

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

class CallLifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    api_.Serve("/Platform/Destiny2/Manifest/", {.body = replies::Manifest()});
    api_.Serve(replies::kActivityTablePath,
               {.body = replies::ActivityTable({{.hash = 10, .name = "Lost Sector"}})});
    api_.Serve(replies::kModeTablePath, {.body = replies::ModeTable({{7, 5, "Patrol"}})});
    hostsim::LaunchOptions options;
    options.command = {QELMIRA_PLUGIN_PATH};
    options.plugin.id = "tarrowin-qelmira-datasource";
    options.environment = {{"QELMIRA_API_ORIGIN", api_.Origin()},
                           {"QELMIRA_SEARCH_ORIGIN", api_.Origin()},
                           {"SSL_CERT_FILE", api_.CaFile()}};
    auto launched = hostsim::HostSimulator::Launch(options);
    ASSERT_TRUE(launched.has_value()) << launched.error().message;
    host_ = std::move(*launched);
  }

  void TearDown() override {
    if (host_ && !stopped_) {
      const auto stop = host_->Stop();
      EXPECT_TRUE(stop.exit.Clean()) << stop.exit.Describe();
    }
  }

  // One page of two activities for the character, then the end of its history.
  void ServeHistory(const std::string& characterId) {
    const replies::Activity like = replies::CompletedActivity(10, 20, 5);
    api_.ServeWhen(HistoryPath(characterId), "page", "0",
                   {.body = replies::PageAt({1'750'000'300, 1'750'000'100}, like)});
    api_.ServeWhen(HistoryPath(characterId), "page", "1", {.body = replies::Page({})});
  }

  testsupport::HttpsDouble api_;
  std::unique_ptr<hostsim::HostSimulator> host_;
  bool stopped_ = false;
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
  EXPECT_EQ(spanning.load(), kCallers * kCallsEach) << "every call ran across a settings change";
  EXPECT_FALSE(host_->Process().Stderr().contains("API key not configured"));
}

// The host allows 2 s between Shutdown and its kill: 50 queries stalled on the web API end at
// once, and the process leaves with status 0 well within that.
TEST_F(CallLifeTest, ShutdownWithFiftyStalledQueriesExitsCleanlyWithinTheHostsLimit) {
  constexpr int kStalled = 50;
  api_.Serve(HistoryPath("9"), {.stall = true});
  std::vector<std::jthread> callers;
  for (int i = 0; i < kStalled; ++i) {
    callers.emplace_back(
        [&] { [[maybe_unused]] auto ignored = host_->Connection().QueryData(Keyed(), {QueryOf("A", "9")}); });
  }
  const auto arrived = std::chrono::steady_clock::now() + 30s;
  while (api_.RequestsTo(HistoryPath("9")).size() < kStalled && std::chrono::steady_clock::now() < arrived) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(api_.RequestsTo(HistoryPath("9")).size(), static_cast<std::size_t>(kStalled));

  const auto stop = host_->Stop();
  stopped_ = true;
  EXPECT_TRUE(stop.exit.Clean()) << stop.exit.Describe();
  EXPECT_FALSE(stop.killed);
  EXPECT_LT(stop.took, 2s);
  callers.clear();
  EXPECT_EQ(api_.RequestsTo(HistoryPath("9")).size(), static_cast<std::size_t>(kStalled));
}

}  // namespace
