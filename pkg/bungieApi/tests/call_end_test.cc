// The call's end ends the client's work: nothing is sent for an ended call, and a transfer under
// way is aborted soon after the call is cancelled or its deadline passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::ClientOf;
using ::testing::HasSubstr;
using testing::Json;
using testsupport::HttpsDouble;
using testsupport::Reply;

// Well beyond the 100 ms the client aims at, yet far below the 15-second time limit.
constexpr auto kAbortBound = milliseconds(1000);

struct Stalled {
  std::string name;
  Reply reply;
};

class CallEnd : public ::testing::TestWithParam<Stalled> {};

// Cancels a Get that the double holds up and reports how long the Get took to return after it.
TEST_P(CallEnd, CancellingAbortsATransferUnderWay) {
  HttpsDouble server;
  server.Serve("/held/", GetParam().reply);
  const BungieAPI client = ClientOf(server);
  const backend::CancelSource call;
  auto pending = std::async(std::launch::async, [&] { return client.Get(call.context(), "/held/"); });
  while (server.RequestsTo("/held/").empty()) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(200));  // let the transfer settle into its wait

  const auto cancelled = steady_clock::now();
  call.Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto took = steady_clock::now() - cancelled;
  auto body = pending.get();
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message, HasSubstr("context canceled"));
  EXPECT_THAT(body.error().message, HasSubstr(server.Origin() + "/held/"));
  EXPECT_LT(took, kAbortBound);
  std::printf("%s: aborted %lld ms after the cancellation\n", GetParam().name.c_str(),
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(Stalls, CallEnd,
                         ::testing::Values(Stalled{"before the headers", Reply{.stall = true}},
                                           Stalled{"in the body", Reply{.body = std::string(200000, ' '),
                                                                        .stallMidBody = true}}),
                         [](const auto& info) { return info.index == 0 ? "BeforeHeaders" : "InBody"; });

TEST(CallEndDeadline, APassingDeadlineAbortsTheTransfer) {
  HttpsDouble server;
  server.Serve("/held/", Reply{.stall = true});
  const BungieAPI client = ClientOf(server);
  const auto start = steady_clock::now();
  const backend::CancelSource call(start + milliseconds(300));
  auto body = client.Get(call.context(), "/held/");
  const auto took = steady_clock::now() - start;
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message, HasSubstr("context deadline exceeded"));
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(300) + kAbortBound);
}

TEST(CallEndBefore, NothingIsSentForAnEndedCall) {
  HttpsDouble server;
  server.Serve("/Platform/Destiny2/Manifest/", Json("{}"));
  const BungieAPI client = ClientOf(server);
  const backend::CancelSource cancelled;
  cancelled.Cancel();
  const backend::CancelSource expired(steady_clock::now() - milliseconds(1));

  auto manifest = client.RequestManifest(cancelled.context());
  ASSERT_FALSE(manifest);
  EXPECT_THAT(manifest.error().message, HasSubstr("context canceled"));
  auto walk = client.RequestCharacterActivityHistoryForRange(3, "46", "11", 0, backend::TimeRange{},
                                                             WalkBounds{.context = expired.context()});
  ASSERT_FALSE(walk);
  EXPECT_THAT(walk.error().message, HasSubstr("context deadline exceeded"));
  EXPECT_TRUE(server.Requests().empty());
}

// A walk whose call is cancelled while a page is in flight asks for no further page.
TEST(CallEndWalk, AWalkStopsAtTheCancelledPage) {
  HttpsDouble server;
  const std::string path = "/Platform/Destiny2/3/Account/46/Character/11/Stats/Activities/";
  server.ServeWhen(
      path, "page", "0",
      Json(replies::Envelope(
          R"({"activities":[{"period":"2024-01-02T00:00:00Z","activityDetails":{"instanceId":"1"}}]})")));
  server.ServeWhen(path, "page", "1", Reply{.stall = true});
  const BungieAPI client = ClientOf(server);
  const backend::CancelSource call;
  const backend::TimeRange everything{
      .from = backend::Milliseconds(std::chrono::milliseconds(0)),
      .to = backend::Milliseconds(std::chrono::milliseconds(4'000'000'000'000))};
  auto pending = std::async(std::launch::async, [&] {
    return client.RequestCharacterActivityHistoryForRange(3, "46", "11", 0, everything,
                                                          WalkBounds{.context = call.context()});
  });
  while (server.RequestsTo(path).size() < 2) std::this_thread::sleep_for(milliseconds(5));
  call.Cancel();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto walk = pending.get();
  ASSERT_FALSE(walk);
  EXPECT_THAT(walk.error().message, HasSubstr("context canceled"));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(server.RequestsTo(path).size(), 2U);
}

}  // namespace
}  // namespace bungieApi
