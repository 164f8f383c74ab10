// One page of a character's history: its request and how its envelope is judged. The walk over
// the pages is the query layer's (pkg/query/tests/walk_test.cc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

using testing::ClientOf;
using ::testing::ElementsAre;
using testing::Json;
using testsupport::HttpsDouble;

using testing::kHistoryPath;

// The reference id and mode are fixed, since the tests here look at neither; a caller picks only
// the period and the instance id.
std::string Activity(std::string_view period, std::int64_t instanceId) {
  return replies::ActivityJson(
      {.period = std::string(period), .referenceId = 1, .instanceId = instanceId, .mode = 5});
}

// The comma goes before each entry once the list holds something, so one entry gets none, and an
// empty vector gives "activities":[], a successful page with nothing on it.
std::string Page(const std::vector<std::string>& activities) {
  std::string list;
  for (const std::string& activity : activities) list += (list.empty() ? "" : ",") + activity;
  return replies::Envelope(R"({"activities":[)" + list + "]}");
}

// Mode 0 stands for no mode and leaves the parameter out, while 4 is sent as mode=4. A slash in an
// id travels as %2F, which keeps the id in one path segment. The queries are compared whole, so
// the client's clock must stand still for _cacheBust to match.
TEST(ActivityHistory, SendsTheModeOnlyWhenSetAndEscapesIds) {
  HttpsDouble server;
  const std::string path = "/Platform/Destiny2/3/Account/46%2F11/Character/23%2F05/Stats/Activities/";
  server.Serve(path, Json(Page({})));
  const BungieAPI client = ClientOf(server);
  ASSERT_TRUE(client.RequestCharacterActivityHistory(backend::Context{}, 3, "46/11", "23/05", 4, 7));
  ASSERT_TRUE(client.RequestCharacterActivityHistory(backend::Context{}, 3, "46/11", "23/05", 0, 7));
  const auto requests = server.RequestsTo(path);
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].query, "_cacheBust=1700000000&count=250&mode=4&page=7");
  EXPECT_EQ(requests[1].query, "_cacheBust=1700000000&count=250&page=7");
}

// What counts is whether ErrorStatus is present, not whether it has text: an empty status beside a
// good response fails as ": ?", yet a body of {} passes as a page of no activities. Profile
// requests are stricter and refuse {}.
TEST(ActivityHistory, JudgesThePageEnvelope) {
  struct Case {
    std::string body;
    std::optional<std::string> failure;
    std::size_t activities;
  };
  // Only the member, without the outer braces, so that one case can close the object at once and
  // another can first add a status and message.
  const std::string oneActivity =
      R"("Response":{"activities":[)" + Activity("2023-12-31T00:00:00Z", 1) + "]}";
  const std::vector<Case> cases = {
      {R"({"ErrorCode":1665,"ErrorStatus":"DestinyPrivacyRestriction","Message":"Private."})",
       "DestinyPrivacyRestriction: Private.", 0},
      {"{" + oneActivity + R"(,"ErrorStatus":"","Message":"?"})", ": ?", 0},
      {"{" + oneActivity + "}", std::nullopt, 1},  // no status at all: the page stands
      {"{}", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpsDouble server;
    server.Serve(std::string(kHistoryPath), Json(c.body));
    auto activities =
        ClientOf(server).RequestCharacterActivityHistory(backend::Context{}, 3, "4611", "2305", 0, 0);
    if (c.failure) {
      ASSERT_FALSE(activities);
      EXPECT_EQ(activities.error().message, *c.failure);
    } else {
      ASSERT_TRUE(activities) << activities.error().message;
      EXPECT_EQ(activities->size(), c.activities);
    }
  }
}

}  // namespace
}  // namespace bungieApi
