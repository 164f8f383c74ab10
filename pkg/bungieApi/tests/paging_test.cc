// The activity-history walk: pages, the stop rule and the inclusive bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

using testing::ClientOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Json;
using testsupport::HttpsDouble;

using testing::kHistoryPath;
using testing::kNewest;

backend::Milliseconds AtSeconds(std::int64_t unixSeconds) {
  return backend::Milliseconds(std::chrono::seconds(unixSeconds));
}

std::string Activity(std::string_view period, std::int64_t instanceId) {
  return replies::ActivityJson(
      {.period = std::string(period), .referenceId = 1, .instanceId = instanceId, .mode = 5});
}

std::string Page(const std::vector<std::string>& activities) {
  std::string list;
  for (const std::string& activity : activities) list += (list.empty() ? "" : ",") + activity;
  return replies::Envelope(R"({"activities":[)" + list + "]}");
}

// Serves a history of `count` activities, one a minute back from kNewest, 250 to a page; the
// instance id of the i-th newest is i. The page after the last one is empty.
void ServeHistory(HttpsDouble& server, int count) {
  const int pages = (count + 249) / 250;
  for (int page = 0; page <= pages; ++page) {
    std::vector<std::string> activities;
    for (int i = page * 250; i < std::min(count, (page + 1) * 250); ++i) {
      activities.push_back(Activity(replies::Rfc3339(kNewest - 60LL * i), i));
    }
    server.ServeWhen(std::string(kHistoryPath), "page", std::to_string(page), Json(Page(activities)));
  }
}

std::vector<std::int64_t> InstanceIds(
    const std::vector<models::DestinyHistoricalStatsPeriodGroup>& activities) {
  std::vector<std::int64_t> ids;
  for (const auto& activity : activities) ids.push_back(activity.ActivityDetails.InstanceId);
  return ids;
}

std::vector<std::string> PagesAsked(const HttpsDouble& server) {
  std::vector<std::string> pages;
  for (const auto& request : server.RequestsTo(std::string(kHistoryPath))) pages.push_back(request.query);
  return pages;
}

std::vector<std::int64_t> Iota(std::int64_t first, std::int64_t end) {
  std::vector<std::int64_t> ids;
  for (std::int64_t id = first; id < end; ++id) ids.push_back(id);
  return ids;
}

TEST(ActivityHistory, WalksEveryPageUntilOneIsEmpty) {
  HttpsDouble server;
  ServeHistory(server, 300);
  const backend::TimeRange everything{.from = AtSeconds(0), .to = AtSeconds(kNewest)};
  auto activities =
      ClientOf(server).RequestCharacterActivityHistoryForRange(3, "4611", "2305", 0, everything);
  ASSERT_TRUE(activities) << activities.error().message;
  EXPECT_THAT(InstanceIds(*activities), ElementsAreArray(Iota(0, 300)));
  EXPECT_THAT(PagesAsked(server),
              ElementsAre("_cacheBust=1700000000&count=250&page=0", "_cacheBust=1700000000&count=250&page=1",
                          "_cacheBust=1700000000&count=250&page=2"));
}

TEST(ActivityHistory, StopsAtTheFirstActivityBeforeTheRange) {
  HttpsDouble server;
  ServeHistory(server, 600);
  // The 400th newest (id 399) began a second before `from`; those newer than id 10 are after `to`.
  const backend::TimeRange range{.from = AtSeconds(kNewest - (60LL * 399) + 1),
                                 .to = AtSeconds(kNewest - (60LL * 10))};
  auto activities = ClientOf(server).RequestCharacterActivityHistoryForRange(3, "4611", "2305", 0, range);
  ASSERT_TRUE(activities) << activities.error().message;
  EXPECT_THAT(InstanceIds(*activities), ElementsAreArray(Iota(10, 399)));
  EXPECT_EQ(PagesAsked(server).size(), 2U);
}

TEST(ActivityHistory, IncludesBothBoundsWhateverTheOffset) {
  HttpsDouble server;
  const std::int64_t from = kNewest - 3600;
  const std::int64_t to = kNewest;
  server.ServeWhen(
      std::string(kHistoryPath), "page", "0",
      Json(Page({Activity("2024-01-01T02:00:00.001+02:00", 1),  // a millisecond after `to`
                 Activity("2024-01-01T02:00:00+02:00", 2),      // exactly `to`
                 Activity("2023-12-31T23:30:00.5Z", 3),
                 Activity("2023-12-31T18:00:00-05:00", 4),  // exactly `from`
                 Activity(replies::Rfc3339(from - 1), 5), Activity(replies::Rfc3339(from - 2), 6)})));
  const BungieAPI client = ClientOf(server);
  auto activities = client.RequestCharacterActivityHistoryForRange(
      3, "4611", "2305", 0, {.from = AtSeconds(from), .to = AtSeconds(to)});
  ASSERT_TRUE(activities) << activities.error().message;
  EXPECT_THAT(InstanceIds(*activities), ElementsAre(2, 3, 4));
  EXPECT_EQ(PagesAsked(server).size(), 1U);

  // A range that ends before it begins holds nothing.
  auto inverted = client.RequestCharacterActivityHistoryForRange(
      3, "4611", "2305", 0, {.from = AtSeconds(to), .to = AtSeconds(from)});
  ASSERT_TRUE(inverted);
  EXPECT_THAT(*inverted, IsEmpty());
}

TEST(ActivityHistory, SendsTheModeOnlyWhenSetAndEscapesIds) {
  HttpsDouble server;
  const std::string path = "/Platform/Destiny2/3/Account/46%2F11/Character/23%2F05/Stats/Activities/";
  server.Serve(path, Json(Page({})));
  const BungieAPI client = ClientOf(server);
  ASSERT_TRUE(client.RequestCharacterActivityHistory(backend::Context{}, 3, "46/11", "23/05", 4, 7));
  ASSERT_TRUE(client.RequestCharacterActivityHistory(backend::Context{}, 3, "46/11", "23/05", 0, 7));
  const auto requests = server.RequestsTo(path);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].query, "_cacheBust=1700000000&count=250&mode=4&page=7");
  EXPECT_EQ(requests[1].query, "_cacheBust=1700000000&count=250&page=7");
}

TEST(ActivityHistory, AFailedPageFailsTheWalk) {
  HttpsDouble server;
  ServeHistory(server, 500);
  server.ServeWhen(std::string(kHistoryPath), "page", "2", Json("<html>Service Unavailable</html>"));
  const backend::TimeRange everything{.from = AtSeconds(0), .to = AtSeconds(kNewest)};
  auto activities =
      ClientOf(server).RequestCharacterActivityHistoryForRange(3, "4611", "2305", 0, everything);
  EXPECT_FALSE(activities);
  EXPECT_EQ(PagesAsked(server).size(), 3U);
}

TEST(ActivityHistory, JudgesThePageEnvelope) {
  struct Case {
    std::string body;
    std::optional<std::string> failure;
    std::size_t activities;
  };
  const std::string oneActivity =
      R"("Response":{"activities":[)" + Activity("2023-12-31T00:00:00Z", 1) + "]}";
  const std::vector<Case> cases = {
      {R"({"ErrorCode":1665,"ErrorStatus":"DestinyPrivacyRestriction","Message":"Private."})",
       "DestinyPrivacyRestriction: Private.", 0},
      {"{" + oneActivity + R"(,"ErrorStatus":"","Message":"?"})", ": ?", 0},
      {"{" + oneActivity + "}", std::nullopt, 1},  // no status at all: the page stands
      {"{}", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpsDouble server;
    server.Serve(std::string(kHistoryPath), Json(c.body));
    auto activities =
        ClientOf(server).RequestCharacterActivityHistory(backend::Context{}, 3, "4611", "2305", 0, 0);
    if (c.failure) {
      ASSERT_FALSE(activities);
      EXPECT_EQ(activities.error().message, *c.failure);
    } else {
      ASSERT_TRUE(activities) << activities.error().message;
      EXPECT_EQ(activities->size(), c.activities);
    }
  }
}

}  // namespace
}  // namespace bungieApi
