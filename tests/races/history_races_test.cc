// Many data queries at once on shared and separate held histories, on the shared workers, while
// the data source's instance is replaced under them: every answer stays whole and right.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/instance_manager.h"
#include "pkg/plugin/datasource.h"
#include "pkg/query/history.h"
#include "tests/races/together.h"
#include "tests/support/https_double.h"
#include "tests/support/plugin_context.h"
#include "tests/support/replies.h"

namespace {

using testsupport::ContextFor;

constexpr int kThreads = 12;
constexpr std::int64_t kNewest = 1'760'000'000;
const std::vector<std::string> kCharacters{"1", "2", "3"};

std::string HistoryPath(const std::string& character) {
  return "/Platform/Destiny2/3/Account/46/Character/" + character + "/Stats/Activities/";
}

// Each character: two full pages, then an empty one.
void ServeHistories(testsupport::HttpsDouble& server) {
  for (std::size_t c = 0; c < kCharacters.size(); ++c) {
    for (int page = 0; page < 3; ++page) {
      std::vector<replies::Activity> activities;
      for (int i = page * 250; page < 2 && i < (page + 1) * 250; ++i) {
        activities.push_back(
            {.period = models::FormatRfc3339({kNewest - 600LL * i - static_cast<std::int64_t>(c), 0}).value(),
             .instanceId = 100000LL * static_cast<std::int64_t>(c + 1) + i,
             .mode = 5});
      }
      server.ServeWhen(HistoryPath(kCharacters[c]), "page", std::to_string(page),
                       {.body = replies::Page(activities)});
    }
  }
  server.Serve("/Platform/Destiny2/3/Profile/46/",
               {.body = replies::Profile({{"1", 0}, {"2", 1}, {"3", 2}})});
}

backend::DataQuery QueryOf(std::string refId, const std::string& characters) {
  backend::DataQuery dataQuery;
  dataQuery.refId = std::move(refId);
  dataQuery.json =
      R"({"characters":[)" + characters + R"(],"profile":{"membershipType":3,"membershipId":"46"}})";
  dataQuery.timeRange = {backend::Milliseconds{}, backend::Milliseconds(std::chrono::seconds(kNewest))};
  return dataQuery;
}

TEST(HistoryCacheRaces, QueriesOnSharedAndSeparateHistoriesWhileInstancesAreReplaced) {
  testsupport::HttpsDouble server;
  ServeHistories(server);
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  const auto store = std::make_shared<query::HistoryStore>();
  backend::InstanceManager manager([&](const backend::DataSourceInstanceSettings&) {
    auto client = std::make_shared<const bungieApi::BungieAPI>(
        "race-key",
        bungieApi::ClientOptions{.apiOrigin = server.Origin(), .transport = nullptr, .unixNow = {}});
    return backend::Result<std::shared_ptr<backend::Instance>>(std::make_shared<plugin::Datasource>(
        std::move(client), std::make_shared<query::HistoryCache>(store)));
  });

  races::Together(kThreads, [&](int t) {
    for (int round = 0; round < 6; ++round) {
      // Data source 1 is replaced by every fourth caller; data source 2 keeps its instance.
      const auto context = t % 2 == 0 ? ContextFor(1, 1000 + (t % 4 == 0 ? round : 0)) : ContextFor(2, 5);
      auto instance = manager.Get(context).value();
      auto& datasource = dynamic_cast<plugin::Datasource&>(*instance);
      backend::QueryDataRequest request;
      request.pluginContext = context;
      request.queries = {QueryOf("A", R"("1")"), QueryOf("B", R"("2","3")"), QueryOf("C", R"("1","3")")};
      const auto response = datasource.QueryData(request).value();
      for (const auto& [refId, rows] : {std::pair{"A", 500U}, std::pair{"B", 1000U}, std::pair{"C", 1000U}}) {
        const auto& answer = response.responses.at(refId);
        ASSERT_EQ(answer.error, "") << refId;
        ASSERT_EQ(answer.frames.size(), 1U);
        EXPECT_EQ(answer.frames[0].Rows().value_or(0), rows) << refId;
      }
    }
  });
  EXPECT_LE(store->HeldActivities(), 2U * 3U * 500U)
      << "the histories of replaced instances are dropped with them";
}

// Held texts made, copied and dropped on many threads at once, the same few texts on all: each
// is kept once while held (one text, one address) and none is left when the last holder goes.
TEST(HeldTextRaces, TextsMadeCopiedAndDroppedOnManyThreads) {
  const std::size_t before = query::HeldText::Distinct();
  {
    const query::HeldText kept("race text 0");  // held throughout, beside texts that come and go
    races::Together(kThreads, [&kept](int t) {
      for (int i = 0; i < 2000; ++i) {
        const std::string text = "race text " + std::to_string((i + t) % 4);
        query::HeldText made(text);
        query::HeldText copy = made;
        query::HeldText other(text);
        EXPECT_TRUE(copy == other && copy == text);
        if (text == "race text 0") EXPECT_TRUE(copy == kept);
        copy = query::HeldText(std::string("race text ") + std::to_string(i % 3));
      }
    });
    EXPECT_EQ(query::HeldText::Distinct(), before + 1) << "only the text still held";
  }
  EXPECT_EQ(query::HeldText::Distinct(), before);
}

}  // namespace
