// Requests for one history page shared by the queries that ask it at the same moment: one
// request, its answer or failure for every caller that waited, and nothing kept once answered.
#include "pkg/query/page_flights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace query {
namespace {

using ::testing::HasSubstr;

const HistoryKey kKey{.membershipType = 3, .membershipId = "4611", .characterId = "2305", .activityMode = 0};

HistoryPage PageOfOne(std::int64_t instanceId) {
  HistoryPage page(1);
  page[0].ActivityDetails.InstanceId = instanceId;
  return page;
}

void AwaitWaiting(const PageFlights& flights, std::size_t waiting) {
  while (flights.Waiting() < waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A fetch that answers once `release` is set, counting how often it was asked.
struct HeldFetch {
  std::atomic<int> asked{0};
  std::atomic<bool> release{false};
  backend::Result<HistoryPage> answer = PageOfOne(7);

  PageFlights::Fetcher Fetcher() {
    return [this](const backend::Context& context) -> backend::Result<FetchedPage> {
      ++asked;
      while (!release && !context.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (auto alive = context.Err(); !alive) return std::unexpected(alive.error());
      if (!answer) return std::unexpected(answer.error());
      return FetchedPage{.digest = {}, .activities = std::make_shared<const HistoryPage>(*answer)};
    };
  }
};

TEST(PageFlights, CallersAtTheSameMomentShareOneRequestAndItsAnswer) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    PageFlights flights;
    HeldFetch fetch;
    if (fails) fetch.answer = backend::Fail("HTTP 503 Service Unavailable", backend::Cause::Unavailable);
    std::vector<std::future<backend::Result<FetchedPage>>> callers;
    for (int i = 0; i < 6; ++i) {
      callers.push_back(
          std::async(std::launch::async, [&] { return flights.Fetch(kKey, 2, {}, fetch.Fetcher()); }));
      if (i == 0) {
        while (flights.InFlight() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    AwaitWaiting(flights, 5);
    fetch.release = true;
    std::vector<backend::Result<FetchedPage>> answers;
    for (auto& caller : callers) answers.push_back(caller.get());
    EXPECT_EQ(fetch.asked.load(), 1);
    for (const auto& answer : answers) {
      ASSERT_EQ(answer.has_value(), !fails);
      if (fails) {
        EXPECT_EQ(answer.error().message, "HTTP 503 Service Unavailable");
      } else {
        EXPECT_EQ(answer->activities.get(), answers.front()->activities.get());  // the one decoded page
      }
    }
    EXPECT_EQ(flights.InFlight(), 0U);
    EXPECT_EQ(flights.Waiting(), 0U);

    // Once answered, a page is asked again: sharing never stands in for freshness.
    fetch.answer = PageOfOne(8);
    ASSERT_TRUE(flights.Fetch(kKey, 2, {}, fetch.Fetcher()));
    EXPECT_EQ(fetch.asked.load(), 2);
  }
}

// A caller that holds other bytes of the page as known shares nothing either: the page left
// undecoded for one is news to the other.
TEST(PageFlights, OnlyTheSamePageOfTheSameHistoryAgainstTheSameKnownBytesIsShared) {
  PageFlights flights;
  HeldFetch fetch;
  HistoryKey otherMode = kKey;
  otherMode.activityMode = 5;
  bungieApi::BodyDigest known;
  known.bytes[0] = 1;
  auto first = std::async(std::launch::async, [&] { return flights.Fetch(kKey, 0, {}, fetch.Fetcher()); });
  auto otherPage =
      std::async(std::launch::async, [&] { return flights.Fetch(kKey, 1, {}, fetch.Fetcher()); });
  auto other =
      std::async(std::launch::async, [&] { return flights.Fetch(otherMode, 0, {}, fetch.Fetcher()); });
  auto knowing =
      std::async(std::launch::async, [&] { return flights.Fetch(kKey, 0, {}, fetch.Fetcher(), known); });
  while (flights.InFlight() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto knowingAgain =
      std::async(std::launch::async, [&] { return flights.Fetch(kKey, 0, {}, fetch.Fetcher(), known); });
  AwaitWaiting(flights, 1);
  fetch.release = true;
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(otherPage.get());
  EXPECT_TRUE(other.get());
  EXPECT_TRUE(knowing.get());
  EXPECT_TRUE(knowingAgain.get());
  EXPECT_EQ(fetch.asked.load(), 4);
}

TEST(PageFlights, AWaiterLeavesAtTheEndOfItsOwnCall) {
  PageFlights flights;
  HeldFetch fetch;
  auto asker = std::async(std::launch::async, [&] { return flights.Fetch(kKey, 0, {}, fetch.Fetcher()); });
  while (flights.InFlight() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const backend::CancelSource waiterCall;
  auto waiter = std::async(std::launch::async,
                           [&] { return flights.Fetch(kKey, 0, waiterCall.context(), fetch.Fetcher()); });
  AwaitWaiting(flights, 1);
  waiterCall.Cancel();
  auto left = waiter.get();
  ASSERT_FALSE(left);
  EXPECT_THAT(left.error().message, HasSubstr("context canceled"));
  EXPECT_EQ(flights.InFlight(), 1U);  // the asker's request goes on
  fetch.release = true;
  EXPECT_TRUE(asker.get());
}

// The caller whose request it was leaves before the answer: a caller still waiting asks itself.
TEST(PageFlights, AWaiterAsksAgainWhenTheAskingCallEnds) {
  PageFlights flights;
  HeldFetch fetch;
  const backend::CancelSource askerCall;
  auto asker = std::async(std::launch::async,
                          [&] { return flights.Fetch(kKey, 0, askerCall.context(), fetch.Fetcher()); });
  while (flights.InFlight() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto waiter = std::async(std::launch::async, [&] { return flights.Fetch(kKey, 0, {}, fetch.Fetcher()); });
  AwaitWaiting(flights, 1);
  askerCall.Cancel();
  EXPECT_FALSE(asker.get());
  while (fetch.asked.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  fetch.release = true;
  auto answer = waiter.get();
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer->activities)[0].ActivityDetails.InstanceId, 7);
}

}  // namespace
}  // namespace query
