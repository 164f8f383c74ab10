// The web API limiter: bursts within the window go at once, the rest wait in arrival order, a
// waiter whose call ends leaves the line, and every wait is counted.
#include "pkg/bungieApi/pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/metrics.h"

namespace bungieApi {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A window no test outlives: whatever enters it stays for the whole test.
constexpr auto kEndless = std::chrono::hours(1);

double Waits() { return backend::metrics::ThrottleWaits().Value(); }

// Until `done` holds (a thread has reached the state the test waits for).
template <class Predicate>
void AwaitThat(Predicate done) {
  while (!done()) std::this_thread::sleep_for(milliseconds(1));
}

class Burst : public ::testing::TestWithParam<int> {};

// The default limit of 20; each request of the burst gives up 500 ms after the start, so those
// past the limit, which the endless window never lets through, end at their deadline.
TEST_P(Burst, UpToTheLimitGoesAtOnceAndTheRestWait) {
  const int burst = GetParam();
  const int limit = static_cast<int>(RequestPacing::kDefaultRate);
  RequestPacing pacing(RequestPacing::kDefaultRate, RequestPacing::Holds::Obeyed, kEndless);
  const double before = Waits();
  std::latch start(burst);
  std::mutex mutex;
  int sent = 0;
  std::vector<std::string> failures;
  std::vector<std::jthread> threads;
  for (int i = 0; i < burst; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      const backend::CancelSource call(Clock::now() + milliseconds(500));
      auto slot = pacing.AwaitSlot(call.context());
      const std::scoped_lock lock(mutex);
      if (slot) {
        ++sent;
      } else {
        failures.push_back(slot.error().message);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(sent, std::min(burst, limit));
  EXPECT_EQ(failures, std::vector<std::string>(std::max(0, burst - limit), "context deadline exceeded"));
  EXPECT_EQ(Waits(), before + std::max(0, burst - limit));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Burst, ::testing::Values(1, 5, 19, 20, 21, 40),
                         [](const auto& info) { return std::to_string(info.param); });

// With the window full, requests go one by one as places free, first come first served.
TEST(Pacing, TheLineGoesInArrivalOrder) {
  RequestPacing pacing(1, RequestPacing::Holds::Obeyed, milliseconds(40));
  ASSERT_TRUE(pacing.AwaitSlot(backend::Context{}));
  constexpr int kWaiters = 6;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::jthread> threads;
  for (int k = 0; k < kWaiters; ++k) {
    const double before = Waits();
    threads.emplace_back([&, k] {
      ASSERT_TRUE(pacing.AwaitSlot(backend::Context{}));
      const std::scoped_lock lock(mutex);
      order.push_back(k);
    });
    // The next one arrives only once this one is in line (or, on a slow machine, already through).
    AwaitThat([&] {
      const std::scoped_lock lock(mutex);
      return Waits() > before || std::ranges::find(order, k) != order.end();
    });
  }
  threads.clear();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A request counts from its sending: until it is sent it holds its place however long that
// takes, and once sent it keeps it one window from its last sending.
TEST(Pacing, APlaceCountsFromTheLastSending) {
  constexpr auto kWindow = milliseconds(50);
  RequestPacing pacing(1, RequestPacing::Holds::Obeyed, kWindow);
  auto slot = pacing.AwaitSlot(backend::Context{});
  ASSERT_TRUE(slot);
  std::this_thread::sleep_for(2 * kWindow);
  const backend::CancelSource soon(Clock::now() + kWindow);
  const auto held = pacing.AwaitSlot(soon.context());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message, "context deadline exceeded");

  slot->Sent();
  std::this_thread::sleep_for(kWindow / 2);
  const auto resent = Clock::now();
  slot->Sent();  // sent anew on another connection: the first sending no longer counts
  const backend::CancelSource later(Clock::now() + std::chrono::seconds(20));
  const auto unmarkedFrom = [&] {
    auto unmarked = pacing.AwaitSlot(later.context());
    EXPECT_TRUE(unmarked);
    EXPECT_GE(Clock::now() - resent, kWindow);
    return Clock::now();
  }();
  // That one was never marked sent: it counted as sent as it went, so the next waits a window.
  EXPECT_TRUE(pacing.AwaitSlot(later.context()));
  EXPECT_GE(Clock::now() - unmarkedFrom, kWindow);
}

// The first in line gives up when its call ends, and the one behind it goes when a place frees.
TEST(Pacing, AWaiterWhoseCallEndsLeavesTheLine) {
  RequestPacing pacing(1, RequestPacing::Holds::Obeyed, std::chrono::seconds(2));
  ASSERT_TRUE(pacing.AwaitSlot(backend::Context{}));
  const backend::CancelSource first;
  double before = Waits();
  auto cancelled = std::async(std::launch::async, [&] { return pacing.AwaitSlot(first.context()); });
  AwaitThat([&] { return Waits() > before; });
  before = Waits();
  const backend::CancelSource second(Clock::now() + std::chrono::seconds(20));
  auto behind = std::async(std::launch::async, [&] { return pacing.AwaitSlot(second.context()); });
  AwaitThat([&] { return Waits() > before; });

  first.Cancel();
  const auto gaveUp = cancelled.get();
  ASSERT_FALSE(gaveUp);
  EXPECT_EQ(gaveUp.error().message, "context canceled");
  // Were the cancelled one still first, this one would wait until its own deadline and fail.
  const auto went = behind.get();
  EXPECT_TRUE(went) << went.error().message;
}

// Each request the pacing holds back counts once; one sent at once counts nothing. So does each
// wait for a throttling hold.
TEST(PacingMetrics, CountsTheRequestsHeldBack) {
  RequestPacing pacing(1, RequestPacing::Holds::Obeyed, milliseconds(100));
  const backend::Context context;
  const double before = Waits();
  ASSERT_TRUE(pacing.AwaitSlot(context));
  EXPECT_EQ(Waits(), before);
  ASSERT_TRUE(pacing.AwaitSlot(context));
  ASSERT_TRUE(pacing.AwaitSlot(context));
  EXPECT_EQ(Waits(), before + 2);

  pacing.HoldOrigin("https://example.test", milliseconds(20));
  ASSERT_TRUE(pacing.AwaitOrigin(context, "https://example.test"));
  EXPECT_EQ(Waits(), before + 3);
}

// A number is read as a whole count of requests per window.
TEST(Pacing, TheRateIsAWholeCountOfAtLeastOne) {
  EXPECT_EQ(RequestPacing().Rate(), 20);
  EXPECT_EQ(RequestPacing(18.9).Rate(), 18);
  EXPECT_EQ(RequestPacing(0.5).Rate(), 1);
}

}  // namespace
}  // namespace bungieApi
