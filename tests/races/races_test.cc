// Many threads at once on what the process shares. Under ThreadSanitizer a data race fails the
// case; the assertions check that the sharing also comes out right.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/instance_manager.h"
#include "backend/log.h"
#include "backend/worker_pool.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/plugin/datasource.h"
#include "tests/races/together.h"
#include "tests/support/client.h"
#include "tests/support/https_double.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/plugin_context.h"
#include "tests/support/replies.h"

#if defined(__SANITIZE_THREAD__)
// What ThreadSanitizer cannot judge, and only that: the uninstrumented libraries (OpenSSL,
// libcurl, and cpp-httplib, which Debian ships compiled, in the HTTPS double) synchronize in ways
// the sanitizer does not see.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcrypto.so\n"
         "race:libssl.so\n"
         "race:libcurl.so\n"
         "race:libcpp-httplib.so\n";
}
#endif

namespace {

using testsupport::ContextFor;

constexpr int kThreads = 16;

// Runs `work(thread index)` on kThreads threads that start together.
void Together(const std::function<void(int)>& work) { races::Together(kThreads, work); }

using testsupport::Json;

// A client of the double, unpaced: the races need requests close together.
std::shared_ptr<const bungieApi::BungieAPI> RaceClient(const testsupport::HttpsDouble& server,
                                                       std::string key = "race-key") {
  return std::make_shared<const bungieApi::BungieAPI>(testsupport::ClientOf(
      server, std::move(key), {.pacing = std::make_shared<bungieApi::RequestPacing>(1e6)}));
}

// ---- Instance manager ---------------------------------------------------------------------------

struct Counted final : backend::Instance {
  Counted(std::atomic<int>& disposed, backend::Milliseconds updated) : disposed(disposed), updated(updated) {}
  void Dispose() override {
    ++disposals;
    ++disposed;
  }
  std::atomic<int>& disposed;
  std::atomic<int> disposals{0};
  backend::Milliseconds updated;
};

// Batches from many callers on few workers, some nested: a worker often takes a batch's entry
// only after its caller has run the tasks itself, and must then leave the batch (on the
// caller's stack) alone.
TEST(WorkerPoolRaces, BatchesOfManyCallersRunOnceAndEndWithTheirCall) {
  backend::WorkerPool pool(4);
  std::atomic<int> runs{0};
  Together([&](int thread) {
    for (int round = 0; round < 200; ++round) {
      std::atomic<int> mine{0};
      std::vector<std::function<void()>> tasks(3, [&] {
        ++mine;
        if (thread % 4 == 0) {
          std::vector<std::function<void()>> inner(2, [&] { ++mine; });
          pool.RunAll(inner);
        }
      });
      pool.RunAll(tasks);
      EXPECT_EQ(mine, thread % 4 == 0 ? 9 : 3);
      runs += mine;
    }
  });
  EXPECT_EQ(runs, 200 * (4 * 9 + 12 * 3));
}

TEST(InstanceManagerRaces, ConcurrentFirstCallsMakeOneInstance) {
  std::atomic<int> made{0};
  std::atomic<int> disposed{0};
  backend::InstanceManager manager([&](const backend::DataSourceInstanceSettings& settings) {
    ++made;
    return backend::Result<std::shared_ptr<backend::Instance>>(
        std::make_shared<Counted>(disposed, settings.updated));
  });
  std::vector<std::shared_ptr<backend::Instance>> seen(kThreads);
  Together([&](int i) { seen[i] = manager.Get(ContextFor(1, 1000)).value(); });

  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1U);
  EXPECT_EQ(disposed.load(), 0);
}

TEST(InstanceManagerRaces, ReplacementWhileCallsRun) {
  std::atomic<int> made{0};
  std::atomic<int> disposed{0};
  std::mutex madeLock;
  std::vector<std::shared_ptr<Counted>> all;
  backend::InstanceManager manager([&](const backend::DataSourceInstanceSettings& settings) {
    auto instance = std::make_shared<Counted>(disposed, settings.updated);
    ++made;
    std::lock_guard lock(madeLock);
    all.push_back(instance);
    return backend::Result<std::shared_ptr<backend::Instance>>(instance);
  });
  // Two data sources; half the callers keep changing the last-updated time of the first, the
  // others call with whatever is current and use the instance after it may have been replaced.
  Together([&](int i) {
    for (int round = 0; round < 200; ++round) {
      const std::int64_t updated = i % 2 == 0 ? 1000 + (round % 3) : -1;
      auto context = updated < 0 ? ContextFor(2, 5) : ContextFor(1, updated);
      auto instance = manager.Get(context).value();
      auto& counted = dynamic_cast<Counted&>(*instance);
      EXPECT_EQ(counted.updated, context.dataSourceInstanceSettings->updated);
      EXPECT_LE(counted.disposals.load(), 1);
    }
  });

  std::lock_guard lock(madeLock);
  int current = 0;
  for (const auto& instance : all) {
    EXPECT_LE(instance->disposals.load(), 1) << "an instance is disposed at most once";
    current += instance->disposals.load() == 0 ? 1 : 0;
  }
  EXPECT_EQ(current, 2) << "exactly the current instance of each data source stays undisposed";
  EXPECT_EQ(made.load(), disposed.load() + 2);
}

// ---- Data sources replaced while their calls run ----------------------------------------------

// Settings saved again and again while health checks run: each check completes with the
// instance, and the key, that it started with; none answers "API key not configured".
TEST(DatasourceRaces, ReplacementWhileHealthChecksRun) {
  testsupport::HttpsDouble server;
  server.Serve("/Platform/Destiny2/2/Profile/" + std::string(plugin::kProbeMembershipId) + "/",
               Json(replies::Envelope("{}")));
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  backend::InstanceManager manager(
      plugin::DatasourceFactory(plugin::Shared::Make({.apiOrigin = server.Origin()})));
  std::atomic<int> saved{0};
  Together([&](int i) {
    for (int round = 0; round < 10; ++round) {
      auto context = ContextFor(1, i == 0 ? ++saved : saved.load());
      context.dataSourceInstanceSettings->decryptedSecureJsonData["apiKey"] = "key";
      auto instance = manager.Get(context).value();
      const auto result = dynamic_cast<plugin::Datasource&>(*instance).CheckHealth({}).value();
      EXPECT_EQ(result.message, "Data source is working");
    }
  });
  EXPECT_GE(saved.load(), 10);
}

// ---- Definition caches --------------------------------------------------------------------------

constexpr std::string_view kManifestPath = "/Platform/Destiny2/Manifest/";
constexpr std::string_view kActivityPath = "/content/DestinyActivityDefinition.json";
constexpr std::string_view kModePath = "/content/DestinyActivityModeDefinition.json";

void ServeManifest(testsupport::HttpsDouble& server) {
  server.Serve(std::string(kManifestPath), Json(replies::Manifest(kActivityPath, kModePath)));
  server.Serve(std::string(kActivityPath), Json(replies::ActivityTable({{.hash = 11, .name = "Prophecy"}})));
  server.Serve(std::string(kModePath),
               Json(replies::ModeTable({{.hash = 22, .modeType = 4, .name = "Raid"}})));
}

TEST(DefinitionCacheRaces, ConcurrentFirstLookupsFillEachCacheOnce) {
  testsupport::HttpsDouble server;
  ServeManifest(server);
  // Different keys, as for different data sources: the caches are the process's, not a client's.
  std::vector<std::shared_ptr<const bungieApi::BungieAPI>> clients;
  for (int i = 0; i < kThreads; ++i) clients.push_back(RaceClient(server, "key-" + std::to_string(i)));

  Together([&](int i) {
    const auto& client = *clients[i];
    EXPECT_EQ(testsupport::ActivityNameOf(client, 11), "Prophecy");
    const auto mode = testsupport::ModeDefinitionOf(client, 4);
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->DisplayProperties.Name, "Raid");
    const auto all = client.GetAllActivityModeDefinitions(backend::Context{});
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->size(), 1U);
  });
  EXPECT_EQ(server.RequestsTo(std::string(kActivityPath)).size(), 1U);
  EXPECT_EQ(server.RequestsTo(std::string(kModePath)).size(), 1U);
}

TEST(DefinitionCacheRaces, ConcurrentLookupsWhileFillsFailThenRecover) {
  testsupport::HttpsDouble server;
  server.Serve(std::string(kManifestPath), Json("<html><body>Service Unavailable</body></html>", 503));
  const testsupport::ManualClock clock;
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  const auto client = std::make_shared<const bungieApi::BungieAPI>(
      "race-key", bungieApi::ClientOptions{.apiOrigin = server.Origin(),
                                           .transport = nullptr,
                                           .unixNow = {},
                                           .definitions = std::make_shared<bungieApi::DefinitionCaches>(
                                               bungieApi::DefinitionCaches::Options{.now = clock.Clock()}),
                                           .characterDescriptions = nullptr});

  Together([&](int) {
    for (int round = 0; round < 5; ++round) {
      EXPECT_FALSE(testsupport::ActivityNameOf(*client, 11).has_value());
      EXPECT_FALSE(testsupport::ModeDefinitionOf(*client, 4).has_value());
      const auto all = client->GetAllActivityModeDefinitions(backend::Context{});
      EXPECT_TRUE(all == nullptr || all->empty());
    }
  });
  // The lookups that waited for the failed fill, and those after it, are answered during its back-off.
  EXPECT_EQ(server.RequestsTo(std::string(kManifestPath)).size(), 1U);

  ServeManifest(server);
  clock.Advance(std::chrono::seconds(60));
  Together([&](int) {
    EXPECT_TRUE(testsupport::ActivityNameOf(*client, 11).has_value());
    EXPECT_TRUE(testsupport::ModeDefinitionOf(*client, 4).has_value());
  });
  EXPECT_EQ(server.RequestsTo(std::string(kActivityPath)).size(), 1U);
  EXPECT_EQ(server.RequestsTo(std::string(kModePath)).size(), 1U);
}

// ---- The process's HTTP client ------------------------------------------------------------------

TEST(HttpClientRaces, ConcurrentGetsEachGetTheirOwnBody) {
  testsupport::HttpsDouble server;
  for (int i = 0; i < kThreads; ++i)
    server.Serve("/echo/" + std::to_string(i), Json("body " + std::to_string(i)));
  const auto client = RaceClient(server);

  constexpr int kRounds = 10;
  Together([&](int i) {
    for (int round = 0; round < kRounds; ++round) {
      const auto body = client->Get(backend::Context{}, "/echo/" + std::to_string(i));
      ASSERT_TRUE(body.has_value()) << body.error().message;
      EXPECT_EQ(*body, "body " + std::to_string(i));
    }
  });
  EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(kThreads * kRounds));
  EXPECT_LT(server.ConnectionCount(), static_cast<std::size_t>(kThreads * kRounds))
      << "connections are reused";
}

// ---- The logger ---------------------------------------------------------------------------------

TEST(LoggerRaces, ConcurrentWritersGetWholeLines) {
  auto sink = std::make_shared<testsupport::LineSink>();
  backend::log::Logger logger(sink);

  constexpr int kEntries = 200;
  Together([&](int i) {
    for (int n = 0; n < kEntries; ++n) {
      logger.Info("entry",
                  {{"thread", std::int64_t{i}}, {"n", std::int64_t{n}}, {"text", std::string(50, 'x')}});
    }
  });
  const auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
  std::set<std::string> distinct;
  for (const auto& line : lines) {
    ASSERT_TRUE(line.starts_with("{") && line.ends_with("}\n")) << line;
    distinct.insert(line.substr(line.find("\"thread\"")));
  }
  EXPECT_EQ(distinct.size(), lines.size()) << "no entry lost or repeated";
}

}  // namespace
