// A walk ends on its own bounds whatever the pages say: the row limit, pages that repeat what the
// walk already read, and the end of the call it serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

using ::testing::HasSubstr;
using testing::Json;
using testsupport::HttpsDouble;

using testing::kHistoryPath;
using testing::kNewest;
// Starts at the epoch and ends at kNewest, the time of activity 0, so the start of the range gives
// the walks below no reason to end.
const backend::TimeRange kEverything{.from = backend::Milliseconds{},
                                     .to = backend::Milliseconds(std::chrono::seconds(kNewest))};

// A page of `count` activities one minute apart, the first `firstIndex` minutes before kNewest;
// instance ids follow the index.
std::string PageOf(int firstIndex, int count) {
  std::string list;
  for (int i = firstIndex; i < firstIndex + count; ++i) {
    const auto period = models::FormatRfc3339({.seconds = kNewest - 60LL * i, .nanos = 0}).value();
    // The comma goes before each entry but the first, so a count of 0 still gives a valid, empty
    // array. PageOf(250, 250) holds ids 1250 to 1499, its newest activity 250 minutes before
    // kNewest.
    list += std::string(list.empty() ? "" : ",") + R"({"period":")" + period +
            R"(","activityDetails":{"instanceId":")" + std::to_string(1000 + i) + R"("},"values":{}})";
  }
  return replies::Envelope(R"({"activities":[)" + list + "]}");
}

// Counts from the start of the double, so a test that walks more than once on the same one must
// subtract the earlier count.
std::size_t PagesAsked(const HttpsDouble& server) {
  return server.RequestsTo(std::string(kHistoryPath)).size();
}

// Counts exchanges and cancels a context once the given number has gone out.
class CancellingTransport final : public Transport {
 public:
  // A cancelAfter of 0 never matches, since the count is raised before it is compared; the test
  // then cancels the source itself.
  CancellingTransport(std::shared_ptr<backend::CancelSource> source, int cancelAfter)
      : source_(std::move(source)), cancelAfter_(cancelAfter) {}
  // Cancels only once the reply is back, so the exchange that reaches the number is complete and
  // the walk meets the cancellation afterwards.
  backend::Result<HttpResponse> Exchange(const HttpRequest& request) const override {
    auto response = ProcessHttpClient()->Exchange(request);
    if (++sent_ == cancelAfter_) source_->Cancel();
    return response;
  }

 private:
  std::shared_ptr<backend::CancelSource> source_;
  int cancelAfter_;
  // Mutable because Exchange is const, and atomic so that exchanges on several threads would each
  // be counted once.
  mutable std::atomic<int> sent_{0};
};

// Two pages make 500 rows, within the limit of 600; the third would make 750, so the walk fails
// after three requests and leaves the other seven pages unasked.
TEST(BoundedWalk, PagesThatNeverEndStopAtTheRowLimit) {
  HttpsDouble server;
  for (int page = 0; page < 10; ++page) {
    // Page n holds indexes n * 250 to n * 250 + 249. No page repeats another, which keeps the
    // check for repeated pages out of this test.
    server.ServeWhen(std::string(kHistoryPath), "page", std::to_string(page), Json(PageOf(page * 250, 250)));
  }
  auto walked = testing::ClientOf(server).RequestCharacterActivityHistoryForRange(
      3, "4611", "2305", 0, kEverything, {.context = {}, .rowLimit = 600});
  ASSERT_FALSE(walked);
  EXPECT_EQ(walked.error().message, "the query would hold more than 600 rows, the row limit");
  EXPECT_EQ(PagesAsked(server), 3U);
}

// Page 0 holds indexes 0 to 249. The next reply holds either all of them again or just 100 to 119,
// so neither brings anything new and the walk fails at page 1 instead of asking for ever. The
// second case shows that a page need not equal an earlier one to count as repeated.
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
    auto walked =
        testing::ClientOf(server).RequestCharacterActivityHistoryForRange(3, "4611", "2305", 0, kEverything);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().message, "page 1 holds only activities already read");
    EXPECT_EQ(PagesAsked(server), 2U);
  }
}

// Five full pages and a limit of 100000 rows leave the cancellation as the only thing that can end
// the walk this early. Cancelled before the start, it sends nothing; cancelled with the second
// reply, it never asks for page 2.
TEST(BoundedWalk, StopsAtThePageAfterTheCallEnded) {
  HttpsDouble server;
  for (int page = 0; page < 5; ++page) {
    server.ServeWhen(std::string(kHistoryPath), "page", std::to_string(page), Json(PageOf(page * 250, 250)));
  }
  // Lets the TLS client accept the double's certificate; the final 1 replaces a value already set.
  // It must come before the first exchange, as the client below is built directly and not by
  // testing::ClientOf.
  setenv("SSL_CERT_FILE", server.CaFile().c_str(), 1);
  for (const int cancelAfter : {0, 2}) {
    SCOPED_TRACE(cancelAfter);
    // Both rounds use the same double, so each is measured by what it adds: 0 requests, then 2.
    const std::size_t before = PagesAsked(server);
    auto source = std::make_shared<backend::CancelSource>();
    if (cancelAfter == 0) source->Cancel();
    const BungieAPI client("key", {.apiOrigin = server.Origin(),
                                   .transport = std::make_shared<CancellingTransport>(source, cancelAfter),
                                   .unixNow = {}});
    auto walked = client.RequestCharacterActivityHistoryForRange(
        3, "4611", "2305", 0, kEverything, {.context = source->context(), .rowLimit = 100000});
    ASSERT_FALSE(walked);
    EXPECT_THAT(walked.error().message, HasSubstr("context canceled"));
    EXPECT_EQ(PagesAsked(server) - before, static_cast<std::size_t>(cancelAfter));
  }
}

}  // namespace
}  // namespace bungieApi
