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

  auto manifest = client.RequestManifest(cancelled.context());
  ASSERT_FALSE(manifest);
  EXPECT_THAT(manifest.error().message, HasSubstr("context canceled"));
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace bungieApi
