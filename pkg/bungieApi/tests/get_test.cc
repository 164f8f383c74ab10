// Get's rules for the URL, the query and the key header, checked against a recording transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

using testing::CapturedLog;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::kApiKey;
using ::testing::Not;

// Drives Get through a transport that records the requests and answers from a queue, so the tests
// can compare exact URLs, key headers and the number of exchanges without a network. Fixture ties
// that transport, a fixed origin and a fixed clock to a client. A test queues replies if the
// default one will not do, calls Get, then reads back what was sent. Log capture, a transport that
// fails and a table for ParseHttpsOrigin cover the rest.
constexpr std::string_view kOrigin = "https://api.example.test";

// Exchange is const in the Transport interface, so what it changes here, the record and the reply
// queue, has to be mutable, as does the mutex.
class RecordingTransport final : public Transport {
 public:
  backend::Result<HttpResponse> Exchange(const HttpRequest& request) const override {
    std::lock_guard lock(mutex_);
    // Recorded before a reply is chosen, so a followed redirect shows up as a further entry, in
    // the order sent.
    sent_.push_back(request);
    // An empty queue is not a failure: tests that look only at the request get a plain 200 with
    // the body "ok" and no redirect.
    if (replies_.empty()) return HttpResponse{.status = 200, .body = "ok", .redirectTo = {}};
    auto reply = replies_.front();
    replies_.pop_front();
    return reply;
  }
  // Takes no lock, so replies are queued before the Get that consumes them.
  void Queue(HttpResponse reply) { replies_.push_back(std::move(reply)); }
  // Returns a copy made under the lock, so the caller can inspect it after the lock is gone.
  std::vector<HttpRequest> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<HttpRequest> sent_;
  mutable std::deque<HttpResponse> replies_;
};

// The transport must stay declared before the client: members are initialised in declaration
// order, and the client's options take this pointer. The fixture keeps its own share so that tests
// can read the record afterwards. The fixed clock is what makes _cacheBust=1700000000 predictable.
struct Fixture {
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  BungieAPI client{std::string(kApiKey), ClientOptions{.apiOrigin = std::string(kOrigin),
                                                       .transport = transport,
                                                       .unixNow = [] { return std::int64_t{1700000000}; }}};
};

// Returns nullopt when the header is absent, which keeps that apart from a header with an empty
// value. The name is compared exactly, in lower case.
std::optional<std::string> KeyHeader(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == "x-api-key") return value;
  }
  return std::nullopt;
}

TEST(Get, BuildsTheUrlAndSendsTheKeyOnlyToTheWebApi) {
  struct Case {
    std::string path;
    std::optional<Parameters> params;
    std::string url;
    bool keyed;
  };
  const std::vector<Case> cases = {
      {"/Platform/Destiny2/Manifest/", std::nullopt,
       "https://api.example.test/Platform/Destiny2/Manifest/?_cacheBust=1700000000", true},
      // Keys in byte order ("_" sorts before letters), values in the order added, form escaping.
      {"/p/", Parameters{{"page", {"0"}}, {"count", {"250"}}},
       "https://api.example.test/p/?_cacheBust=1700000000&count=250&page=0", true},
      {"/p/", Parameters{{"components", {"200", "100"}}, {"q", {"a b&c=d/é"}}},
       "https://api.example.test/p/"
       "?_cacheBust=1700000000&components=200&components=100&q=a+b%26c%3Dd%2F%C3%A9",
       true},
      // The caller's own cache-bust value is replaced.
      {"/p/", Parameters{{"_cacheBust", {"1", "2"}}}, "https://api.example.test/p/?_cacheBust=1700000000",
       true},
      // A complete URL is used as it stands, loses its own query, and carries no key.
      {"https://search.example.test/players/0/x/?old=1#frag", std::nullopt,
       "https://search.example.test/players/0/x/?_cacheBust=1700000000", false},
      // Even one that names the web API origin: only relative paths are keyed.
      {"https://api.example.test/p/", std::nullopt, "https://api.example.test/p/?_cacheBust=1700000000",
       false},
      // Nothing is inserted between the origin and the path.
      {"p", std::nullopt, "https://api.example.testp?_cacheBust=1700000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A new fixture for each case, so the record holds that case's request alone.
    Fixture f;
    auto body = f.client.Get(backend::Context{}, c.path, c.params);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(*body, "ok");
    const auto sent = f.transport->Sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].url, c.url);
    // Compares optionals, so an unkeyed case fails if the header is present with any value, even
    // an empty one.
    EXPECT_EQ(KeyHeader(sent[0]), c.keyed ? std::optional<std::string>(kApiKey) : std::nullopt);
  }
}

// The cache-bust value comes from the clock in whole seconds, not from a counter or a random
// number, so a clock that stands still gives identical URLs.
TEST(Get, TwoCallsInOneSecondCarryTheSameCacheBust) {
  Fixture f;
  ASSERT_TRUE(f.client.Get(backend::Context{}, "/a/"));
  ASSERT_TRUE(f.client.Get(backend::Context{}, "/a/"));
  const auto sent = f.transport->Sent();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].url, sent[1].url);
}

TEST(Get, LogsTheFullUrlButNeverTheKey) {
  // The capture has to exist before Get runs, or the line would be missed.
  CapturedLog log;
  Fixture f;
  ASSERT_TRUE(f.client.Get(backend::Context{}, "/Platform/x/", Parameters{{"page", {"3"}}}));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_THAT(lines[0], HasSubstr(R"("@level":"debug")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("@message":"Requesting URL")"));
  EXPECT_THAT(lines[0],
              HasSubstr(R"("url":"https://api.example.test/Platform/x/?_cacheBust=1700000000&page=3")"));
  // Searches the whole captured text, not just the one line checked above.
  EXPECT_THAT(log.All(), Not(HasSubstr(kApiKey)));
}

// Both texts are refused before the transport is reached, so nothing is recorded. They differ in
// whether the URL was logged first, which is why each block has a capture of its own.
TEST(Get, RefusesUrlsThatCannotBeSent) {
  {
    // "https://" after the start makes the text a URL of its own, without scheme or host: it is
    // logged and then refused.
    CapturedLog log;
    Fixture f;
    auto body = f.client.Get(backend::Context{}, "/search?next=https://elsewhere/");
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().message, HasSubstr("unsupported protocol scheme"));
    EXPECT_THAT(f.transport->Sent(), IsEmpty());
    EXPECT_THAT(log.All(), HasSubstr("Requesting URL"));
  }
  {
    // A text that does not parse is refused before anything is logged.
    CapturedLog log;
    Fixture f;
    auto body = f.client.Get(backend::Context{}, "https://bad host/");
    ASSERT_FALSE(body);
    EXPECT_THAT(f.transport->Sent(), IsEmpty());
    EXPECT_THAT(log.Lines(), IsEmpty());
  }
}

// The transport's message is kept and prefixed with the method and the final URL in quotes. The
// clock returns 5 here, hence _cacheBust=5 in the expected text.
TEST(Get, PassesTransportFailuresOnWithTheUrl) {
  struct FailingTransport final : Transport {
    backend::Result<HttpResponse> Exchange(const HttpRequest&) const override {
      return backend::Fail("Could not resolve host: api.example.test");
    }
  };
  BungieAPI client(std::string(kApiKey), ClientOptions{.apiOrigin = std::string(kOrigin),
                                                       .transport = std::make_shared<FailingTransport>(),
                                                       .unixNow = [] { return std::int64_t{5}; }});
  auto body = client.Get(backend::Context{}, "/x/");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message,
            R"(Get "https://api.example.test/x/?_cacheBust=5": Could not resolve host: api.example.test)");
}

// The key is decided anew for each hop, not dropped for good once the chain leaves the origin. The
// hops are /start/ (keyed), API.example.test:443 (keyed, since host case and the default port do
// not change the origin), cdn.example.test (no key) and /back/ (keyed again). The fourth reply, a
// 200, ends the chain and supplies the body.
TEST(Get, KeepsTheKeyOnlyWhileRedirectsStayOnTheWebApiOrigin) {
  Fixture f;
  f.transport->Queue({.status = 301, .body = {}, .redirectTo = "https://API.example.test:443/moved/"});
  f.transport->Queue({.status = 302, .body = {}, .redirectTo = "https://cdn.example.test/file"});
  f.transport->Queue({.status = 307, .body = {}, .redirectTo = "https://api.example.test/back/"});
  f.transport->Queue({.status = 200, .body = "table", .redirectTo = {}});
  auto body = f.client.Get(backend::Context{}, "/start/");
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "table");
  const auto sent = f.transport->Sent();
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_TRUE(KeyHeader(sent[0]));
  EXPECT_TRUE(KeyHeader(sent[1]));  // same origin, spelled differently
  EXPECT_FALSE(KeyHeader(sent[2]));
  EXPECT_TRUE(KeyHeader(sent[3]));
  // A redirect target is requested as given: no _cacheBust is added to it, unlike the first URL.
  EXPECT_EQ(sent[2].url, "https://cdn.example.test/file");
}

// The status decides whether a redirect is followed, not the presence of a target: the 201 body is
// returned after a single request.
TEST(Get, ANonRedirectStatusWithALocationIsAReply) {
  Fixture f;
  f.transport->Queue({.status = 201, .body = "made", .redirectTo = "https://api.example.test/other/"});
  auto body = f.client.Get(backend::Context{}, "/x/");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "made");
  EXPECT_EQ(f.transport->Sent().size(), 1U);
}

TEST(Origins, OnlyHttpsOriginsAreAccepted) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://www.example.test", "https://www.example.test"},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443"},
      {"http://www.example.test", std::nullopt},
      {"https://www.example.test/Platform", std::nullopt},
      {"https://www.example.test?x=1", std::nullopt},
      {"https://user@www.example.test", std::nullopt},
      {"https://", std::nullopt},
      {"www.example.test", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(ParseHttpsOrigin(value), expected) << value;
  }
}

}  // namespace
}  // namespace bungieApi
