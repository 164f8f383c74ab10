// The process-wide definition caches. Every case runs in a process of its own (CTest), so each
// starts with both caches empty.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

using testing::ClientOf;
using ::testing::ElementsAre;
using testing::Enveloped;
using ::testing::HasSubstr;
using testing::Json;
using testsupport::HttpsDouble;

constexpr std::string_view kManifestPath = "/Platform/Destiny2/Manifest/";
constexpr std::string_view kActivityPath = "/common/en/DestinyActivityDefinition-1.json";
constexpr std::string_view kModePath = "/common/en/DestinyActivityModeDefinition-1.json";

constexpr std::string_view kActivityTable = R"({
  "1077850348":{"displayProperties":{"name":"Prophecy","hasIcon":true},"hash":1077850348,"redacted":false},
  "2693136600":{"displayProperties":{"name":"The Whisper"},"isPvP":false}})";

// Hashes out of order; modes 5 and 6 each carried twice.
constexpr std::string_view kModeTable = R"({
  "3":{"displayProperties":{"name":"Crucible C"},"modeType":5},
  "1":{"displayProperties":{"name":"Crucible A"},"modeType":5},
  "2":{"displayProperties":{"name":"Social"},"modeType":6},
  "9":{"displayProperties":{"name":"Social again"},"modeType":6}})";

std::string Manifest() {
  return Enveloped(R"({"jsonWorldComponentContentPaths":{"en":{"DestinyActivityDefinition":")" +
                   std::string(kActivityPath) + R"(","DestinyActivityModeDefinition":")" +
                   std::string(kModePath) + R"("}}})");
}

void ServeApi(HttpsDouble& server, std::string_view activities = kActivityTable,
              std::string_view modes = kModeTable) {
  server.Serve(std::string(kManifestPath), Json(Manifest()));
  server.Serve(std::string(kActivityPath), Json(std::string(activities)));
  server.Serve(std::string(kModePath), Json(std::string(modes)));
}

std::size_t RequestsTo(const HttpsDouble& server, std::string_view path) {
  return server.RequestsTo(std::string(path)).size();
}

std::optional<std::string> ActivityName(const BungieAPI& client, std::int64_t hash) {
  auto definition = client.GetActivityDefinitionForHash(hash);
  if (!definition) return std::nullopt;
  return definition->DisplayProperties.Name;
}

std::optional<std::string> ModeName(const BungieAPI& client, std::int64_t modeType) {
  auto definition = client.GetActivityModeDefinitionForModeType(modeType);
  if (!definition) return std::nullopt;
  return definition->DisplayProperties.Name;
}

TEST(DefinitionCaches, FillOnceThenAnswerWithoutRequests) {
  HttpsDouble server;
  ServeApi(server);
  const BungieAPI client = ClientOf(server);

  EXPECT_EQ(ActivityName(client, 1077850348), "Prophecy");
  EXPECT_EQ(ActivityName(client, 2693136600), "The Whisper");
  EXPECT_EQ(ActivityName(client, 42), std::nullopt);
  EXPECT_EQ(RequestsTo(server, kManifestPath), 1U);
  EXPECT_EQ(RequestsTo(server, kActivityPath), 1U);

  EXPECT_EQ(ModeName(client, 6), "Social");
  EXPECT_EQ(ModeName(client, 77), std::nullopt);
  EXPECT_NE(client.GetAllActivityModeDefinitions(), nullptr);
  EXPECT_TRUE(client.initializeCachedActivityModeDef());
  EXPECT_EQ(RequestsTo(server, kManifestPath), 2U);
  EXPECT_EQ(RequestsTo(server, kModePath), 1U);

  // Another data source's client, with another key, is served from the same caches.
  const BungieAPI other = ClientOf(server, "another-key");
  EXPECT_EQ(ActivityName(other, 1077850348), "Prophecy");
  EXPECT_EQ(ModeName(other, 5), "Crucible A");
  EXPECT_EQ(server.Requests().size(), 4U);
}

TEST(DefinitionCaches, ModeLookupsAnswerTheFirstInIterationOrder) {
  HttpsDouble server;
  ServeApi(server);
  const BungieAPI client = ClientOf(server);
  const auto all = client.GetAllActivityModeDefinitions();
  ASSERT_NE(all, nullptr);
  std::vector<std::pair<std::int64_t, std::string>> order;
  for (const auto& [hash, definition] : *all) order.emplace_back(hash, definition.DisplayProperties.Name);
  EXPECT_THAT(order, ElementsAre(std::pair{1, "Crucible A"}, std::pair{2, "Social"},
                                 std::pair{3, "Crucible C"}, std::pair{9, "Social again"}));
  EXPECT_EQ(ModeName(client, 5), "Crucible A");
  EXPECT_EQ(ModeName(client, 6), "Social");
}

TEST(DefinitionCaches, KeepEntriesWithAKindErrorAndSkipNonDecimalKeys) {
  HttpsDouble server;
  ServeApi(server, R"({"10":{"displayProperties":{"name":"Kept"}},
                       "11":{"displayProperties":{"name":7},"hash":11},
                       "twelve":{"displayProperties":{"name":"Skipped"}}})",
           R"({"20":{"displayProperties":{"name":"Patrol"},"modeType":"6"}})");
  const BungieAPI client = ClientOf(server);

  auto filled = client.initializeCachedActivityDefs();
  ASSERT_FALSE(filled);  // the decoding failure is reported...
  EXPECT_EQ(ActivityName(client, 10), "Kept");
  EXPECT_EQ(ActivityName(client, 11), "");  // ...and the entry kept, its name empty
  EXPECT_EQ(client.GetActivityDefinitionForHash(11).has_value(), true);
  EXPECT_EQ(RequestsTo(server, kActivityPath), 1U);  // partly decoded is filled: no second fill

  EXPECT_FALSE(client.initializeCachedActivityModeDef());
  EXPECT_EQ(ModeName(client, 0), "Patrol");  // mode type left empty
  EXPECT_EQ(RequestsTo(server, kModePath), 1U);
}

TEST(DefinitionCaches, RetryWhileTheApiIsUnreachableThenFill) {
  const BungieAPI unreachable = [] {
    HttpsDouble gone;  // its port closes with it
    return ClientOf(gone);
  }();
  EXPECT_EQ(ActivityName(unreachable, 1077850348), std::nullopt);
  EXPECT_EQ(ModeName(unreachable, 5), std::nullopt);
  EXPECT_EQ(unreachable.GetAllActivityModeDefinitions(), nullptr);
  EXPECT_FALSE(unreachable.initializeCachedActivityDefs());

  HttpsDouble server;
  // A table that is no JSON at all stores nothing: the cache stays empty and is tried again.
  ServeApi(server, "<html>oops</html>");
  const BungieAPI client = ClientOf(server);
  EXPECT_EQ(ActivityName(client, 1077850348), std::nullopt);
  EXPECT_EQ(ActivityName(client, 1077850348), std::nullopt);
  EXPECT_EQ(RequestsTo(server, kActivityPath), 2U);

  ServeApi(server);
  EXPECT_EQ(ActivityName(client, 1077850348), "Prophecy");
  EXPECT_EQ(ActivityName(unreachable, 1077850348), "Prophecy");  // filled caches serve every client
  EXPECT_EQ(RequestsTo(server, kActivityPath), 3U);
}

TEST(DefinitionCaches, AScopeTriesAFailingFillOnce) {
  HttpsDouble server;
  server.Serve(std::string(kManifestPath), Json(R"({"ErrorStatus":"SystemDisabled","Message":"Down."})"));
  const BungieAPI client = ClientOf(server);
  ::testing::internal::CaptureStdout();
  FillOnce scope;
  for (int row = 0; row < 5; ++row) {
    EXPECT_FALSE(client.GetActivityDefinitionForHash(1, &scope));
    EXPECT_FALSE(client.GetActivityModeDefinitionForModeType(5, &scope));
  }
  EXPECT_EQ(RequestsTo(server, kManifestPath), 2U);  // once per cache
  FillOnce nextQuery;
  EXPECT_FALSE(client.GetActivityDefinitionForHash(1, &nextQuery));
  EXPECT_EQ(RequestsTo(server, kManifestPath), 3U);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Unable to get manifest"));
}

// Holds the first manifest exchange until every lookup thread has started.
class GateTransport final : public Transport {
 public:
  explicit GateTransport(int waiters) : waiters_(waiters) {}
  backend::Result<HttpResponse> Exchange(const HttpRequest& request) const override {
    if (request.url.find("/Manifest/") != std::string::npos) {
      ++manifests_;
      while (arrived_.load() < waiters_) std::this_thread::yield();
      // Give the other lookups time to reach the cache while this fill is under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return HttpResponse{.status = 200, .body = Manifest(), .redirectTo = {}};
    }
    return HttpResponse{.status = 200, .body = std::string(kActivityTable), .redirectTo = {}};
  }
  void Arrive() const { ++arrived_; }
  int Manifests() const { return manifests_.load(); }

 private:
  int waiters_;
  mutable std::atomic<int> arrived_{0};
  mutable std::atomic<int> manifests_{0};
};

TEST(DefinitionCaches, ConcurrentFirstLookupsShareOneFill) {
  constexpr int kThreads = 8;
  const auto transport = std::make_shared<GateTransport>(kThreads);
  const BungieAPI client("key", ClientOptions{.apiOrigin = "https://api.example.test",
                                              .transport = transport,
                                              .unixNow = [] { return std::int64_t{1}; }});
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      transport->Arrive();
      if (ActivityName(client, 2693136600) == "The Whisper") ++answered;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(answered.load(), kThreads);
  EXPECT_EQ(transport->Manifests(), 1);
}

}  // namespace
}  // namespace bungieApi
