// Get over the process's real HTTP client against the HTTPS double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

using testing::ClientOf;
using ::testing::HasSubstr;
using testing::Json;
using testing::kApiKey;
using testsupport::HttpsDouble;
using testsupport::Reply;

// A status is no failure to Get: the 500 and 404 replies come back as values, and an empty body is
// the value "" rather than an error.
TEST(Transport, ReturnsTheBodyWhateverTheStatus) {
  HttpsDouble server;
  server.Serve("/error/", Reply{.status = 500, .body = R"({"ErrorCode":3})"});
  server.Serve("/empty/", Reply{.status = 200, .body = ""});
  server.Serve("/text/", Reply{.status = 404, .body = "<html>gone</html>", .contentType = "text/html"});
  const BungieAPI client = ClientOf(server);
  EXPECT_EQ(client.Get(backend::Context{}, "/error/"), R"({"ErrorCode":3})");
  EXPECT_EQ(client.Get(backend::Context{}, "/empty/"), "");
  EXPECT_EQ(client.Get(backend::Context{}, "/text/"), "<html>gone</html>");
}

// Even without parameters from the caller the request has a query, the cache-busting pair built
// from the fixed clock value kNow. The cookie check relies on Header giving no value for a header
// that was not sent.
TEST(Transport, SendsTheKeyAndTheQueryToTheDouble) {
  HttpsDouble server;
  server.Serve("/Platform/Destiny2/Manifest/", Json("{}"));
  const BungieAPI client = ClientOf(server);
  ASSERT_TRUE(client.Get(backend::Context{}, "/Platform/Destiny2/Manifest/"));
  const auto requests = server.Requests();
  // Fatal on purpose, as indexing an empty list in the lines below would be undefined behaviour.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].query, "_cacheBust=" + std::to_string(testing::kNow));
  EXPECT_EQ(requests[0].Header("x-api-key"), std::string(kApiKey));
  EXPECT_FALSE(requests[0].Header("cookie"));
}

TEST(Transport, AsksForAndUnpacksCompressedReplies) {
  HttpsDouble server;
  // 15 bytes of opening, 20000 blanks and 2 closing bytes make 20017, a run that shrinks to very
  // little under gzip. Equality with the whole string shows that Get returns the unpacked bytes.
  const std::string body = R"({"activities":[)" + std::string(20000, ' ') + "]}";
  server.Serve("/gz/", Reply{.body = body, .gzip = true});
  const BungieAPI client = ClientOf(server);
  EXPECT_EQ(client.Get(backend::Context{}, "/gz/"), body);
  EXPECT_THAT(server.Requests().at(0).Header("accept-encoding").value_or(""), HasSubstr("gzip"));
}

TEST(Transport, AWalkOfManyRequestsUsesOneConnection) {
  HttpsDouble server;
  server.Serve("/page/", Json(R"({"Response":{}})"));
  const BungieAPI client = ClientOf(server);
  // Pages 0 to 19 are asked for one after another, each with its own query, so every request after
  // the first finds the earlier connection idle.
  for (int page = 0; page < 20; ++page) {
    ASSERT_TRUE(client.Get(backend::Context{}, "/page/", Parameters{{"page", {std::to_string(page)}}}));
  }
  EXPECT_EQ(server.Requests().size(), 20U);
  EXPECT_EQ(server.ConnectionCount(), 1U);
}

TEST(Transport, ServesManyThreadsAtOnce) {
  HttpsDouble server;
  server.Serve("/page/", Json("[1,2,3]"));
  // Unpaced: 80 requests would wait for the limiter's window longer than the double keeps an idle
  // connection, and the connections counted here are those the threads share.
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  // Built by hand rather than by ClientOf in order to set the pacing, which is why the CA variable
  // is set just above.
  const BungieAPI client(std::string(kApiKey), ClientOptions{.apiOrigin = server.Origin(),
                                                             .transport = nullptr,
                                                             .unixNow = [] { return testing::kNow; },
                                                             .pacing = std::make_shared<RequestPacing>(1e6)});
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // A failed Get does not compare equal to the text, so errors and wrong bodies alike leave
        // the count short of 80.
        if (client.Get(backend::Context{}, "/page/") == "[1,2,3]") ++succeeded;
      }
    });
  }
  // The threads hold client and succeeded by reference, so they must end before the count is read
  // and before either object goes away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(succeeded.load(), 80);
  // Eight threads have at most eight requests under way, one connection each at worst. Fewer is
  // fine and depends on timing.
  EXPECT_LE(server.ConnectionCount(), 8U);
}

TEST(Transport, DropsTheKeyOnRedirectsThatLeaveTheWebApi) {
  HttpsDouble api;
  HttpsDouble cdn;  // another port: another origin
  // The chain is /table/ to /moved/ on the same origin, then to the second double. The first hop
  // must keep the key and the second must lose it.
  api.Serve("/table/", Reply{.status = 302, .location = api.Origin() + "/moved/"});
  api.Serve("/moved/", Reply{.status = 301, .location = cdn.Origin() + "/content.json"});
  cdn.Serve("/content.json", Json(R"({"1":{}})"));
  const BungieAPI client = ClientOf(api);  // one CA signs both doubles

  auto body = client.Get(backend::Context{}, "/table/");
  // error() is evaluated only when the assertion fails, and the dereference below needs the
  // assertion to have held.
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, R"({"1":{}})");
  const auto apiRequests = api.Requests();
  ASSERT_EQ(apiRequests.size(), 2U);
  EXPECT_EQ(apiRequests[1].Header("x-api-key"), std::string(kApiKey));
  const auto cdnRequests = cdn.Requests();
  ASSERT_EQ(cdnRequests.size(), 1U);
  EXPECT_FALSE(cdnRequests[0].Header("x-api-key"));
}

TEST(Transport, FollowsTenRedirectsButNotAnEleventh) {
  HttpsDouble server;
  // /hop/N redirects to /hop/N+1; /hop/10 and /hop/11 both hold the body.
  for (int n = 0; n < 11; ++n) {
    server.Serve("/hop/" + std::to_string(n),
                 Reply{.status = 302, .location = "/hop/" + std::to_string(n + 1)});
  }
  server.Serve("/hop/11", Json("end"));
  const BungieAPI client = ClientOf(server);

  // From /hop/0 the client sends the first request and follows ten redirects, /hop/0 to /hop/10,
  // hence 11 requests. The reply of /hop/10 would be the eleventh redirect, so /hop/11 is not
  // asked for.
  auto tooMany = client.Get(backend::Context{}, "/hop/0");
  ASSERT_FALSE(tooMany);
  EXPECT_THAT(tooMany.error().message, HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(server.Requests().size(), 11U);

  EXPECT_EQ(client.Get(backend::Context{}, "/hop/1"), "end");  // ten redirects: /hop/1 .. /hop/10 -> /hop/11
}

TEST(Transport, ABodyCutShortFails) {
  HttpsDouble server;
  // The connection closes partway through 100000 bytes. The part that arrived must not be passed
  // off as a body, and the message has to name the URL.
  server.Serve("/cut/", Reply{.body = std::string(100000, 'x'), .closeMidBody = true});
  const BungieAPI client = ClientOf(server);
  auto body = client.Get(backend::Context{}, "/cut/");
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message, HasSubstr(server.Origin() + "/cut/"));
}

TEST(Transport, TrustsOnlyTheConfiguredStore) {
  HttpsDouble server;
  server.Serve("/x/", Json("{}"));
  const BungieAPI client = ClientOf(server);
  // Removed after the client is built, so the test passes only if the store is looked up when the
  // request is made.
  unsetenv("SSL_CERT_FILE");  // the system store does not know the double's CA
  EXPECT_FALSE(client.Get(backend::Context{}, "/x/"));
}

TEST(Transport, GivesUpAfterFifteenSeconds) {
  HttpsDouble server;
  server.Serve("/stall/", Reply{.stall = true});
  const BungieAPI client = ClientOf(server);
  const auto start = std::chrono::steady_clock::now();
  auto body = client.Get(backend::Context{}, "/stall/");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(body);
  // Half a second of slack under the fifteen allows for timer rounding. With only a lower bound, a
  // slow machine cannot fail the test.
  EXPECT_GE(elapsed, std::chrono::milliseconds(14500));
}

}  // namespace
}  // namespace bungieApi
