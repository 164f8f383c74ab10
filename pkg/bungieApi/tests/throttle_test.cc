// Replies that report throttling, and replies that are no JSON: the client waits and sends once
// more, or fails with the envelope's message or the reply's HTTP status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

using std::chrono::milliseconds;
using testing::Json;
using testsupport::HttpsDouble;
using testsupport::Reply;

constexpr std::string_view kManifestPath = "/Platform/Destiny2/Manifest/";
// The version lets a test tell that the manifest it got was decoded from this reply and not from a
// throttled one, which has no version.
const std::string kManifest = replies::Envelope(R"({"version":"v1"})");

// Status and message are pasted in unescaped, so they must hold no quotes or backslashes. There is
// no Response member, so even an envelope with code 1 and "Success" carries no manifest.
Reply Envelope(int errorCode, int throttleSeconds, std::string_view status, std::string_view message) {
  return Json(R"({"ErrorCode":)" + std::to_string(errorCode) + R"(,"ThrottleSeconds":)" +
              std::to_string(throttleSeconds) + R"(,"ErrorStatus":")" + std::string(status) +
              R"(","Message":")" + std::string(message) + R"(","MessageData":{}})");
}

// The body is plain text with no envelope to read, so the wait can come only from the Retry-After
// header, given here in seconds.
Reply TooManyRequests(std::string retryAfter) {
  return Reply{.status = 429,
               .body = "slow down",
               .contentType = "text/plain",
               .headers = {{"Retry-After", std::move(retryAfter)}}};
}

// A client of the double paced by a limiter of its own, so holds do not leak between tests.
BungieAPI PacedClientOf(const HttpsDouble& server, std::shared_ptr<RequestPacing> pacing) {
  // OpenSSL looks up its default CA file through this variable. It is set before the client
  // exists, so that the first handshake can already verify the double's certificate.
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  // The fixed clock covers only what the client reads through unixNow; the waits in these tests
  // pass in real time.
  return BungieAPI(std::string(testing::kApiKey), ClientOptions{.apiOrigin = server.Origin(),
                                                                .transport = nullptr,
                                                                .unixNow = [] { return testing::kNow; },
                                                                .pacing = std::move(pacing)});
}

// The expected wait is a lower bound on the time between the two arrivals at the server, not an
// exact figure.
struct ThrottleCase {
  std::string name;
  Reply throttled;
  milliseconds expectedWait;
};

class ThrottledOnce : public ::testing::TestWithParam<ThrottleCase> {};

// The first request gets the throttled reply and the second the manifest, so success takes exactly
// one resend. The limiter is set to 1000 so that its own window does not hold back these two
// requests and the measured gap comes from the throttling.
TEST_P(ThrottledOnce, WaitsTheTimeGivenThenSucceeds) {
  HttpsDouble server;
  server.ServeInTurn(std::string(kManifestPath), {GetParam().throttled, Json(kManifest)});
  const BungieAPI client = PacedClientOf(server, std::make_shared<RequestPacing>(1000));
  auto manifest = client.RequestManifest(backend::Context{});
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->Version, "v1");
  const auto requests = server.RequestsTo(std::string(kManifestPath));
  ASSERT_EQ(requests.size(), 2U);
  const auto waited = requests[1].arrived - requests[0].arrived;
  EXPECT_GE(waited, GetParam().expectedWait);
  // Two seconds of slack allow for a slow machine and still catch a hold that is far too long: a
  // wait of 1 s must end up below 3 s, one of 2 s below 4 s.
  EXPECT_LT(waited, GetParam().expectedWait + milliseconds(2000));
}

// A positive ThrottleSeconds holds the client even when the envelope says "Success" with code 1.
// Codes 31, 36 and 37 count as throttling by themselves: with 0 seconds given, they still wait 1
// s. The 429 case has no envelope and takes its second from the header.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ThrottledOnce,
    ::testing::Values(
        ThrottleCase{"ThrottleSeconds", Envelope(1, 2, "Success", "Ok"), milliseconds(2000)},
        ThrottleCase{"Code31", Envelope(31, 0, "PerEndpointRequestThrottleExceeded", "x"),
                     milliseconds(1000)},
        ThrottleCase{"Code35", Envelope(35, 1, "ThrottleLimitExceeded", "x"), milliseconds(1000)},
        ThrottleCase{"Code36", Envelope(36, 0, "ThrottleLimitExceededMinutes", "x"), milliseconds(1000)},
        ThrottleCase{"Code37", Envelope(37, 0, "ThrottleLimitExceededMomentarily", "x"), milliseconds(1000)},
        ThrottleCase{"TooManyRequests", TooManyRequests("1"), milliseconds(1000)}),
    [](const auto& info) { return info.param.name; });

// The request count tells a failure after the one resend (2) from giving up without any (1).
struct FailureCase {
  std::string name;
  std::vector<Reply> replies;
  std::string message;
  std::size_t requests;
};

class ThrottledToFailure : public ::testing::TestWithParam<FailureCase> {};

// The message must come from the last reply the client received, and the count shows how many it
// asked for before giving up.
TEST_P(ThrottledToFailure, FailsWithTheEnvelopesMessage) {
  HttpsDouble server;
  server.ServeInTurn(std::string(kManifestPath), GetParam().replies);
  const BungieAPI client = PacedClientOf(server, std::make_shared<RequestPacing>(1000));
  auto manifest = client.RequestManifest(backend::Context{});
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().message, GetParam().message);
  EXPECT_EQ(server.RequestsTo(std::string(kManifestPath)).size(), GetParam().requests);
}

// Throttled twice, the client stops after the resend and reports the second message. Waits of 60 s
// and 30 s are above the fifteen-second limit, so it fails without using the manifest queued
// behind them. Replies without an envelope are described by their HTTP status, with the wait added
// when Retry-After gave one. A plain 503 is not throttling and is not sent again.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ThrottledToFailure,
    ::testing::Values(
        FailureCase{"ThrottledTwice",
                    {Envelope(37, 1, "ThrottleLimitExceededMomentarily", "Too fast"),
                     Envelope(37, 1, "ThrottleLimitExceededMomentarily", "Still too fast")},
                    "ThrottleLimitExceededMomentarily: Still too fast",
                    2},
        FailureCase{"WaitAboveFifteenSeconds",
                    {Envelope(36, 60, "ThrottleLimitExceededMinutes", "Wait a minute"), Json(kManifest)},
                    "ThrottleLimitExceededMinutes: Wait a minute",
                    1},
        FailureCase{"RetryAfterAboveFifteenSeconds",
                    {TooManyRequests("30"), Json(kManifest)},
                    "HTTP 429 Too Many Requests (retry after 30 s)",
                    1},
        FailureCase{"TextServiceUnavailable",
                    {Reply{.status = 503, .body = "<html>down</html>", .contentType = "text/html"}},
                    "HTTP 503 Service Unavailable",
                    1}),
    [](const auto& info) { return info.param.name; });

// A status of 200 does not make a body usable. The message leads with the status and then adds the
// decoding failure, which the 503 case above does without.
TEST(UndecodableReply, AtOkTheStatusCarriesTheDecodingFailure) {
  HttpsDouble server;
  server.Serve(std::string(kManifestPath), Reply{.status = 200, .body = "<html>ok</html>"});
  auto manifest = testing::ClientOf(server).RequestManifest(backend::Context{});
  ASSERT_FALSE(manifest);
  EXPECT_THAT(manifest.error().message, ::testing::StartsWith("HTTP 200 OK: "));
  // Checks that something follows the prefix without pinning the JSON reader's wording.
  EXPECT_GT(manifest.error().message.size(), std::string("HTTP 200 OK: ").size());
}

// A hold on the origin makes every request to it wait, not just the throttled one.
TEST(ThrottleHold, OtherRequestsToTheOriginWaitItOut) {
  // Both paths are asked through one client and so share one limiter, which is where the hold is
  // kept.
  HttpsDouble server;
  server.ServeInTurn(std::string(kManifestPath), {Envelope(1, 2, "Success", "Ok"), Json(kManifest)});
  server.Serve("/Platform/Other/", Json(kManifest));
  auto pacing = std::make_shared<RequestPacing>(1000);
  const BungieAPI client = PacedClientOf(server, pacing);
  // Runs on a thread of its own, because the call blocks through the hold and the other request
  // has to be made meanwhile.
  auto throttled = std::async(std::launch::async, [&] { return client.RequestManifest(backend::Context{}); });
  while (server.RequestsTo(std::string(kManifestPath)).empty()) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(300));  // the hold is in place once the reply is read
  ASSERT_TRUE(client.Get(backend::Context{}, "/Platform/Other/"));
  // Waits for the resend, so both queued manifest replies are used up before new ones are set
  // below.
  ASSERT_TRUE(throttled.get());
  const auto first = server.RequestsTo(std::string(kManifestPath)).at(0).arrived;
  // The other request was made about 300 ms after the throttled one, yet it must arrive at least 2
  // s after it. The hold starts only once the reply is read, later than the arrival measured here,
  // so the bound holds without slack.
  EXPECT_GE(server.RequestsTo("/Platform/Other/").at(0).arrived - first, milliseconds(2000));

  // A call that ends during the hold stops waiting at once.
  server.ServeInTurn(std::string(kManifestPath), {Envelope(1, 3, "Success", "Ok")});
  auto again = std::async(std::launch::async, [&] { return client.RequestManifest(backend::Context{}); });
  const backend::CancelSource call;
  // Two manifest requests are already on record from the first half, so the third is the one whose
  // reply starts the new hold of 3 s.
  while (server.RequestsTo(std::string(kManifestPath)).size() < 3)
    std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(300));
  auto waiting =
      std::async(std::launch::async, [&] { return client.Get(call.context(), "/Platform/Other/"); });
  // Gives the other call time to begin waiting, so that the cancellation meets it in the hold and
  // not before it starts.
  std::this_thread::sleep_for(milliseconds(200));
  call.Cancel();
  // Some 500 ms of the 3 s hold have passed by now, leaving about 2.5 s. Being ready within 2 s
  // therefore means that the cancellation ended the wait, not the hold running out.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().message, ::testing::HasSubstr("context canceled"));
  // Still the one request from the first half: the cancelled call never reached the server.
  EXPECT_EQ(server.RequestsTo("/Platform/Other/").size(), 1U);
  // Only the end of this call is awaited; its outcome is left open, since just one reply was
  // queued for it.
  again.wait();
}

}  // namespace
}  // namespace bungieApi
