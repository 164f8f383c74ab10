// Many callers at once on the definition caches' fills (prefetching, awaiting, ending their
// calls part-way) and on a client's held character descriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/context.h"
#include "pkg/bungieApi/bungieApi.h"
#include "tests/support/replies.h"

namespace {

constexpr int kCallers = 16;

// The web API in memory: every exchange takes a moment, so that fills overlap.
class SlowApi final : public bungieApi::Transport {
 public:
  // The reply is chosen by URL substring. The manifest reply names /a.json and /m.json, which lead
  // to the two table branches, and any other URL gets a profile with characters 1 and 2, whatever
  // its membership id.
  backend::Result<bungieApi::HttpResponse> Exchange(const bungieApi::HttpRequest& request) const override {
    ++exchanges_;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::string body;
    if (request.url.find("/Manifest/") != std::string::npos) {
      body = replies::Manifest("/a.json", "/m.json");
    } else if (request.url.find("/a.json") != std::string::npos) {
      body = replies::ActivityTable({{.hash = 11, .name = "Prophecy"}});
    } else if (request.url.find("/m.json") != std::string::npos) {
      body = replies::ModeTable({{.hash = 22, .modeType = 4, .name = "Raid"}});
    } else {
      body = replies::Profile({{"1", 0}, {"2", 1}});
    }
    return bungieApi::HttpResponse{.status = 200, .body = std::move(body), .redirectTo = {}};
  }
  int Exchanges() const { return exchanges_.load(); }

 private:
  // Atomic because overlapping exchanges count here without a lock, and mutable because Exchange
  // is const.
  mutable std::atomic<int> exchanges_{0};
};

// Each call makes new definition caches, so every client starts with nothing filled and has to
// fetch its own tables.
bungieApi::BungieAPI ClientOf(std::shared_ptr<const SlowApi> api) {
  return bungieApi::BungieAPI(
      "key", bungieApi::ClientOptions{.apiOrigin = "https://api.example.test",
                                      .transport = std::move(api),
                                      .unixNow = [] { return std::int64_t{1}; },
                                      .definitions = std::make_shared<bungieApi::DefinitionCaches>(),
                                      .characterDescriptions = nullptr});
}

TEST(DefinitionFillRaces, PrefetchesAndAwaitsWhileCallsEndPartWay) {
  for (int round = 0; round < 5; ++round) {
    const auto api = std::make_shared<const SlowApi>();
    const bungieApi::BungieAPI client = ClientOf(api);
    std::vector<backend::CancelSource> calls(kCallers);
    // The extra count is for the test's own thread, so that the cancel delays below are measured
    // from the callers' release.
    std::latch start(kCallers + 1);
    {
      // Declared inside the inner block so that its end joins all callers before the final lookup,
      // while `calls` and `start` still exist.
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          const backend::Context context = calls[i].context();
          start.arrive_and_wait();
          // Even callers request the fill before waiting on it, while odd ones go straight to the
          // wait.
          if (i % 2 == 0) client.PrefetchDefinitions(context);
          const bungieApi::DefinitionTables tables = client.AwaitDefinitions(context);
          // A caller leaves with both tables, or because its call ended.
          EXPECT_TRUE(context.Done() || (tables.activities && tables.modes)) << "caller " << i;
          if (tables.activities) EXPECT_EQ(tables.ActivityName(11), "Prophecy");
        });
      }
      start.arrive_and_wait();
      // Callers 0, 3, 6, 9, 12 and 15 are cancelled in turn. The step grows from 0.5 ms in round 0
      // to 2.5 ms in round 4, against at least 2 ms per exchange, so the calls end at different
      // points of a fill.
      for (int i = 0; i < kCallers; i += 3) {
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (round + 1)));
        calls[i].Cancel();
      }
    }
    // This context is never cancelled, so calls that ended earlier must not have left the caches
    // unable to deliver.
    const bungieApi::DefinitionTables tables = client.AwaitDefinitions(backend::Context{});
    ASSERT_NE(tables.modes, nullptr);
    EXPECT_NE(tables.ModeDefinition(4), nullptr);
  }
}

// Seven profile ids compete for four places, so the cache cannot hold them all. Caller 5, for
// example, asks for 5, 6, 0, 1 in its first rounds.
TEST(CharacterDescriptionRaces, QueriesOfManyProfilesPastTheBound) {
  const auto api = std::make_shared<const SlowApi>();
  const bungieApi::BungieAPI client(
      "key", bungieApi::ClientOptions{
                 .apiOrigin = "https://api.example.test",
                 .transport = api,
                 .unixNow = [] { return std::int64_t{1}; },
                 .definitions = nullptr,
                 .characterDescriptions = std::make_shared<bungieApi::CharacterDescriptionCache>(
                     bungieApi::CharacterDescriptionCache::Options{
                         .now = {}, .maxAge = std::chrono::minutes(10), .maxProfiles = 4}),
             });
  const std::vector<std::string> selected{"1", "2"};
  std::latch start(kCallers);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int round = 0; round < 20; ++round) {
        const auto described =
            client.CharacterDescriptionsFor(backend::Context{}, 3, std::to_string((i + round) % 7), selected);
        // A failed ASSERT returns from the lambda only, ending this caller while the others run
        // on.
        ASSERT_TRUE(described.has_value());
        EXPECT_EQ(described->size(), 2U);
      }
    });
  }
}

}  // namespace
