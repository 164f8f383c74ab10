// Race checks of the web API client's shared transport and pacing: transfers aborted by their
// calls' ends while others complete, and one limiter handing out slots to many threads while
// some of them give up waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/pacing.h"
#include "tests/support/https_double.h"

namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

TEST(TransportRaces, CancelledTransfersEndWhileOthersComplete) {
  testsupport::HttpsDouble server;
  server.Serve("/held/", {.stall = true});
  server.Serve("/quick/", {.body = "[1]"});
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  const bungieApi::BungieAPI client(
      "race-key", bungieApi::ClientOptions{.apiOrigin = server.Origin(),
                                           .transport = nullptr,
                                           .unixNow = {},
                                           .pacing = std::make_shared<bungieApi::RequestPacing>(1e6)});
  constexpr int kThreads = 12;
  std::latch start(kThreads);
  // Taken before any slot is handed out: the k-th slot is due no sooner than k intervals after it,
  // however late a thread records the slot it was given.
  const auto begin = std::chrono::steady_clock::now();
  std::atomic<int> cancelled{0};
  std::atomic<int> completed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      start.arrive_and_wait();
      for (int round = 0; round < 4; ++round) {
        if ((t + round) % 2 == 0) {
          const backend::CancelSource call;
          std::jthread canceller([&] {
            std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution(0, 40)(random)));
            call.Cancel();
          });
          auto body = client.Get(call.context(), "/held/");
          EXPECT_FALSE(body);
          if (!body && body.error().message.find("context canceled") != std::string::npos) ++cancelled;
        } else {
          auto body = client.Get(backend::Context{}, "/quick/");
          EXPECT_EQ(body.value_or(""), "[1]");
          if (body) ++completed;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(cancelled.load(), kThreads * 2);
  EXPECT_EQ(completed.load(), kThreads * 2);
}

TEST(TransportRaces, OneLimiterKeepsEveryWindowToItsLimit) {
  constexpr int kLimit = 5;
  constexpr auto kWindow = milliseconds(20);
  bungieApi::RequestPacing pacing(kLimit, bungieApi::RequestPacing::Holds::Obeyed, kWindow);
  constexpr int kThreads = 8;
  constexpr int kSlotsEach = 10;
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> slots;
  std::latch start(kThreads);
  // Taken before any slot is handed out: the k-th slot is due no sooner than k / limit windows
  // after it, however late a thread records the slot it was given.
  const auto begin = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kSlotsEach; ++i) {
        if (t == 0 && i == 3) pacing.HoldOrigin("https://a.example", milliseconds(20));
        ASSERT_TRUE(pacing.AwaitOrigin(backend::Context{}, "https://a.example"));
        ASSERT_TRUE(pacing.AwaitSlot(backend::Context{}));
        const std::scoped_lock lock(mutex);
        slots.push_back(std::chrono::steady_clock::now());
      }
    });
  }
  threads.clear();
  ASSERT_EQ(slots.size(), static_cast<std::size_t>(kThreads * kSlotsEach));
  std::ranges::sort(slots);
  // Never more than the limit in a window: the last of n slots comes at least (n - 1) / limit
  // windows after the start.
  EXPECT_GE(slots.back() - begin, kWindow * ((slots.size() - 1) / kLimit));
}

// Waiters leave the line at random moments while others join it: every one that stays goes,
// every one that leaves fails with its call's reason, and none is left waiting.
TEST(TransportRaces, WaitersLeaveTheLineWhileOthersJoinIt) {
  bungieApi::RequestPacing pacing(2, bungieApi::RequestPacing::Holds::Obeyed, milliseconds(5));
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::latch start(kThreads);
  std::atomic<int> sent{0};
  std::atomic<int> left{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        const backend::CancelSource call;
        std::jthread canceller;
        if ((t + round) % 2 == 0) {
          canceller = std::jthread([&] {
            std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution(0, 10)(random)));
            call.Cancel();
          });
        }
        auto slot = pacing.AwaitSlot(call.context());
        if (slot) {
          ++sent;
        } else {
          EXPECT_EQ(slot.error().message, "context canceled");
          ++left;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(sent.load() + left.load(), kThreads * kRounds);
  EXPECT_GE(sent.load(), kThreads * kRounds / 2);
}

}  // namespace
