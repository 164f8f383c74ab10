// The activity-history walk without a cache: which pages it reads, the inclusive bounds of its
// range, and the bounds that end it whatever the pages say (the row limit, pages that repeat
// what the walk already read, and the end of the call it serves).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "pkg/query/history.h"
#include "tests/support/client.h"
#include "tests/support/https_double.h"
#include "tests/support/replies.h"

namespace query {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSubsetOf;
using ::testing::UnorderedElementsAre;
using testsupport::ClientOf;
using testsupport::HttpsDouble;
using testsupport::Json;
using testsupport::Reply;

constexpr std::string_view kHistoryPath =
    "/Platform/Destiny2/3/Account/4611/Character/2305/Stats/Activities/";
constexpr std::int64_t kNewest = 1704067200;  // 2024-01-01T00:00:00Z
const HistoryKey kKey{.membershipType = 3, .membershipId = "4611", .characterId = "2305", .activityMode = 0};

backend::Milliseconds AtSeconds(std::int64_t unixSeconds) {
  return backend::Milliseconds(std::chrono::seconds(unixSeconds));
}
const backend::TimeRange kEverything{.from = AtSeconds(0), .to = AtSeconds(kNewest)};

// The page of the activities `first` to `first + count` minutes before kNewest, one a minute;
// each has its start in Unix seconds as its instance id.
std::string PageOf(std::int64_t first, std::int64_t count) {
  return replies::PageAt(replies::MinutesApart(kNewest, first, count), {.referenceId = 1, .mode = 5});
}

// Serves a history of `count` activities, 250 to a page; the page after the last one is empty.
void ServeHistory(HttpsDouble& server, int count) {
  const int pages = (count + 249) / 250;
  for (int page = 0; page <= pages; ++page) {
    server.ServeWhen(std::string(kHistoryPath), "page", std::to_string(page),
                     Json(PageOf(page * 250, std::max(0, std::min(250, count - (page * 250))))));
  }
}

backend::Result<HeldSlice> Walk(const bungieApi::BungieAPI& client, const backend::TimeRange& range,
                                WalkBounds bounds = {}) {
  WalkCounts counts;
  return WalkHistory(client, kKey, range, bounds, nullptr, counts);
}

std::vector<std::int64_t> InstanceIds(std::span<const HeldActivity> activities) {
  std::vector<std::int64_t> ids;
  for (const auto& activity : activities) ids.push_back(activity.instanceId);
  return ids;
}

std::vector<std::string> PagesAsked(const HttpsDouble& server) {
  std::vector<std::string> pages;
  for (const auto& request : server.RequestsTo(std::string(kHistoryPath))) pages.push_back(request.query);
  return pages;
}

// Each page asked once, in the order the double received them.
std::vector<std::int64_t> PageNumbers(const HttpsDouble& server) {
  std::vector<std::int64_t> pages;
  for (const auto& request : server.RequestsTo(std::string(kHistoryPath))) {
    pages.push_back(std::stoll(request.Values("page").at(0)));
  }
  return pages;
}

TEST(HistoryWalk, WalksEveryPageUntilAShortOrEmptyOne) {
  for (const int count : {300, 500}) {
    SCOPED_TRACE(count);
    HttpsDouble server;
    ServeHistory(server, count);
    auto activities = Walk(ClientOf(server), kEverything);
    ASSERT_TRUE(activities) << activities.error().message;
    EXPECT_THAT(InstanceIds(*activities), ElementsAreArray(replies::MinutesApart(kNewest, 0, count)));
    // Page 0 first; the pages after it asked together, each once, and none further ahead of the last
    // page the walk took than a walk has in flight.
    const auto pages = PageNumbers(server);
    ASSERT_FALSE(pages.empty());
    EXPECT_EQ(pages.front(), 0);
    EXPECT_THAT(std::set<std::int64_t>(pages.begin(), pages.end()).size(), pages.size());
    const std::int64_t last = count / 250;
    EXPECT_LE(std::ranges::max(pages), last + static_cast<std::int64_t>(kPagesInFlight));
    for (std::int64_t page = 1; page <= last; ++page) EXPECT_THAT(pages, Contains(page));
  }
}

TEST(HistoryWalk, OnePageInFlightReadsPageByPage) {
  HttpsDouble server;
  ServeHistory(server, 500);
  auto activities =
      Walk(ClientOf(server), kEverything, {.context = {}, .rowLimit = 100000, .pagesInFlight = 1});
  ASSERT_TRUE(activities) << activities.error().message;
  EXPECT_EQ(activities->size(), 500U);
  EXPECT_THAT(PageNumbers(server), ElementsAre(0, 1, 2));
}

TEST(HistoryWalk, StopsAtTheFirstActivityBeforeTheRange) {
  HttpsDouble server;
  ServeHistory(server, 600);
  // The 400th newest (index 399) began a second before `from`; those newer than index 10 are after `to`.
  const backend::TimeRange range{.from = AtSeconds(kNewest - (60LL * 399) + 1),
                                 .to = AtSeconds(kNewest - (60LL * 10))};
  auto activities = Walk(ClientOf(server), range);
  ASSERT_TRUE(activities) << activities.error().message;
  EXPECT_THAT(InstanceIds(*activities), ElementsAreArray(replies::MinutesApart(kNewest, 10, 389)));
  // Page 0's span says one more page reaches `from`: that one and one for good measure.
  EXPECT_THAT(PageNumbers(server), IsSubsetOf({0, 1, 2}));
  EXPECT_THAT(PageNumbers(server), Contains(1));
}

// After page 0 the walk asks together the pages that page 0's time span says the range needs: all
// are in flight while none of them is answered. (Were the page reaching the range's start
// answered, the spare page beyond it could be cancelled before it is sent.)
TEST(HistoryWalk, AsksThePagesTheRangeNeedsTogether) {
  HttpsDouble server;
  server.Serve(std::string(kHistoryPath), Reply{.stall = true});  // every page but page 0
  server.ServeWhen(std::string(kHistoryPath), "page", "0", Json(PageOf(0, 250)));
  // Index 1100 is on page 4: page 0 spans 249 minutes, so 4 more pages, and one to spare.
  const backend::TimeRange range{.from = AtSeconds(kNewest - (60LL * 1100)), .to = AtSeconds(kNewest)};
  const bungieApi::BungieAPI client = ClientOf(server);
  const backend::CancelSource call;
  auto pending = std::async(std::launch::async,
                            [&] { return Walk(client, range, WalkBounds{.context = call.context()}); });
  // The six pages, or the walk's end without them, which fails below.
  while (server.RequestsTo(std::string(kHistoryPath)).size() < 6 &&
         pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  call.Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto walk = pending.get();
  ASSERT_FALSE(walk);
  EXPECT_THAT(walk.error().message, HasSubstr("context canceled"));
  EXPECT_THAT(PageNumbers(server), UnorderedElementsAre(0, 1, 2, 3, 4, 5));
}

// A page that ends the walk ends it at once: the pages asked beyond it are cancelled, not awaited.
TEST(HistoryWalk, PagesAskedBeyondTheEndAreCancelled) {
  HttpsDouble server;
  server.Serve(std::string(kHistoryPath), Reply{.stall = true});  // every page not served below
  server.ServeWhen(std::string(kHistoryPath), "page", "0", Json(PageOf(0, 250)));
  server.ServeWhen(std::string(kHistoryPath), "page", "1", Json(PageOf(250, 40)));
  const bungieApi::BungieAPI client = ClientOf(server);
  auto pending = std::async(std::launch::async, [&] { return Walk(client, kEverything); });
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto walk = pending.get();
  ASSERT_TRUE(walk) << walk.error().message;
  EXPECT_THAT(InstanceIds(*walk), ElementsAreArray(replies::MinutesApart(kNewest, 0, 290)));
}

TEST(HistoryWalk, IncludesBothBoundsWhateverTheOffset) {
  HttpsDouble server;
  const std::int64_t from = kNewest - 3600;
  const std::int64_t to = kNewest;
  const auto activity = [](std::string period, std::int64_t instanceId) {
    return replies::Activity{
        .period = std::move(period), .referenceId = 1, .instanceId = instanceId, .mode = 5};
  };
  server.ServeWhen(
      std::string(kHistoryPath), "page", "0",
      Json(replies::Page(
          {activity("2024-01-01T02:00:00.001+02:00", 1),  // a millisecond after `to`
           activity("2024-01-01T02:00:00+02:00", 2),      // exactly `to`
           activity("2023-12-31T23:30:00.5Z", 3), activity("2023-12-31T18:00:00-05:00", 4),  // exactly `from`
           activity(replies::Rfc3339(from - 1), 5), activity(replies::Rfc3339(from - 2), 6)})));
  const bungieApi::BungieAPI client = ClientOf(server);
  auto activities = Walk(client, {.from = AtSeconds(from), .to = AtSeconds(to)});
  ASSERT_TRUE(activities) << activities.error().message;
  EXPECT_THAT(InstanceIds(*activities), ElementsAre(2, 3, 4));
  EXPECT_EQ(PagesAsked(server).size(), 1U);

  // A range that ends before it begins holds nothing.
  auto inverted = Walk(client, {.from = AtSeconds(to), .to = AtSeconds(from)});
  ASSERT_TRUE(inverted);
  EXPECT_THAT(*inverted, IsEmpty());
}

TEST(HistoryWalk, AFailedPageFailsTheWalk) {
  HttpsDouble server;
  ServeHistory(server, 500);
  server.ServeWhen(std::string(kHistoryPath), "page", "2", Json("<html>Service Unavailable</html>"));
  auto activities = Walk(ClientOf(server), kEverything);
  EXPECT_FALSE(activities);
  EXPECT_THAT(PageNumbers(server), Contains(2));
}

// ---- Bounds -------------------------------------------------------------------------------------

// Cancels a context once the given number of exchanges has come back.
class CancellingTransport final : public bungieApi::Transport {
 public:
  CancellingTransport(std::shared_ptr<backend::CancelSource> source, int cancelAfter)
      : source_(std::move(source)), cancelAfter_(cancelAfter) {}
  backend::Result<bungieApi::HttpResponse> Exchange(const bungieApi::HttpRequest& request) const override {
    auto response = bungieApi::ProcessHttpClient()->Exchange(request);
    if (++sent_ == cancelAfter_) source_->Cancel();
    return response;
  }

 private:
  std::shared_ptr<backend::CancelSource> source_;
  int cancelAfter_;
  mutable std::atomic<int> sent_{0};
};

TEST(BoundedWalk, PagesThatNeverEndStopAtTheRowLimit) {
  HttpsDouble server;
  for (int page = 0; page < 10; ++page) {
    server.ServeWhen(std::string(kHistoryPath), "page", std::to_string(page), Json(PageOf(page * 250, 250)));
  }
  auto walked = Walk(ClientOf(server), kEverything, {.context = {}, .rowLimit = 600});
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message, "the query would hold more than 600 rows, the row limit");
  // The walk took pages 0 to 2; what was asked ahead of it stays within reach of them.
  EXPECT_LE(std::ranges::max(PageNumbers(server)), 2 + static_cast<std::int64_t>(kPagesInFlight));
}

TEST(BoundedWalk, APageOfNothingNewEndsTheWalkWithAnError) {
  struct Case {
    const char* name;
    std::string page1;
  };
  const std::vector<Case> cases = {
      {"the same page again", PageOf(0, 250)},
      {"a part of what was read", PageOf(100, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsDouble server;
    server.ServeWhen(std::string(kHistoryPath), "page", "0", Json(PageOf(0, 250)));
    server.Serve(std::string(kHistoryPath), Json(c.page1));  // every later page
    auto walked = Walk(ClientOf(server), kEverything);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message, "page 1 holds only activities already read");
    EXPECT_LE(std::ranges::max(PageNumbers(server)), 1 + static_cast<std::int64_t>(kPagesInFlight));
  }
}

TEST(BoundedWalk, StopsAtThePageAfterTheCallEnded) {
  HttpsDouble server;
  for (int page = 0; page < 5; ++page) {
    server.ServeWhen(std::string(kHistoryPath), "page", std::to_string(page), Json(PageOf(page * 250, 250)));
  }
  for (const int cancelAfter : {0, 2}) {
    SCOPED_TRACE(cancelAfter);
    const std::size_t before = PagesAsked(server).size();
    auto source = std::make_shared<backend::CancelSource>();
    if (cancelAfter == 0) source->Cancel();
    const auto transport = std::make_shared<CancellingTransport>(source, cancelAfter);
    const bungieApi::BungieAPI client = ClientOf(server, "key", {.transport = transport});
    auto walked = Walk(client, kEverything, {.context = source->context(), .rowLimit = 100000});
    ASSERT_FALSE(walked);
    EXPECT_THAT(walked.error().message, HasSubstr("context canceled"));
    if (cancelAfter == 0) EXPECT_EQ(PagesAsked(server).size(), before);
    // Once the walk has returned, no page of it goes out any more.
    const std::size_t returned = PagesAsked(server).size();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(PagesAsked(server).size(), returned);
  }
}

TEST(BoundedWalk, NothingIsSentForAnExpiredCall) {
  HttpsDouble server;
  const backend::CancelSource expired(std::chrono::steady_clock::now() - std::chrono::milliseconds(1));
  auto walk = Walk(ClientOf(server), backend::TimeRange{}, WalkBounds{.context = expired.context()});
  ASSERT_FALSE(walk);
  EXPECT_THAT(walk.error().message, HasSubstr("context deadline exceeded"));
  EXPECT_TRUE(server.Requests().empty());
}

// A walk whose call is cancelled while its pages are in flight asks for no further page.
TEST(BoundedWalk, AWalkStopsAtTheCancelledPage) {
  HttpsDouble server;
  server.Serve(std::string(kHistoryPath), Reply{.stall = true});
  server.ServeWhen(std::string(kHistoryPath), "page", "0", Json(PageOf(0, 250)));
  const bungieApi::BungieAPI client = ClientOf(server);
  const backend::CancelSource call;
  auto pending = std::async(std::launch::async,
                            [&] { return Walk(client, kEverything, WalkBounds{.context = call.context()}); });
  while (server.RequestsTo(std::string(kHistoryPath)).size() < 1 + kPagesInFlight) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  call.Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto walk = pending.get();
  ASSERT_FALSE(walk);
  EXPECT_THAT(walk.error().message, HasSubstr("context canceled"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.RequestsTo(std::string(kHistoryPath)).size(), 1 + kPagesInFlight);
}

}  // namespace
}  // namespace query
