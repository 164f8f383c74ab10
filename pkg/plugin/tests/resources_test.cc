/*
 * Drives the resource routes through Datasource::CallResource and compares status, headers and
 * body with fixed expectations. Call builds each request and insists on a single reply. The first
 * tests pass a null client, which separates routing and body decoding from anything that needs the
 * network. The fixture tests then use a real client against an HTTPS double, with a manual clock
 * for the definition caches. Many bodies are compared as whole strings, so field order, escaping
 * and spacing are part of what is checked.
 */
#include "pkg/plugin/resources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "pkg/plugin/datasource.h"
#include "tests/support/https_double.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/replies.h"

namespace plugin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

backend::CallResourceResponse Call(Datasource& datasource, std::string path, std::string body = "",
                                   std::string method = "GET") {
  backend::CallResourceRequest request;
  request.path = std::move(path);
  request.method = std::move(method);
  request.body = std::move(body);
  std::optional<backend::CallResourceResponse> sent;
  // Counted because a second reply would overwrite `sent` unnoticed; a handler that replies twice
  // fails here even if its last reply is right.
  int sends = 0;
  auto result =
      datasource.CallResource(request, [&](const backend::CallResourceResponse& reply) -> backend::Result<> {
        sent = reply;
        ++sends;
        return {};
      });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(sends, 1);
  // With nothing sent, a default reply is returned, so the caller's own checks go on instead of
  // dereferencing an empty optional.
  return sent.value_or(backend::CallResourceResponse{});
}

TEST(CallResourceTest, UnknownPathsGetTheFixedNotFoundReply) {
  // Pins the three spaces inside the text: written compactly, the same object would take 32 bytes
  // instead of 35.
  ASSERT_EQ(kResourceNotFoundBody.size(), 35U);
  Datasource datasource(nullptr);
  // Near misses of real routes: a leading slash, a trailing slash, different case, nothing at all
  // and an extra segment. The null client is enough, since no handler is reached.
  for (const char* path : {"/profile-search", "profile-search/", "Profile-Search", "", "list-characters/x"}) {
    const auto reply = Call(datasource, path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, R"({ "message": "resource not found" })") << path;
    EXPECT_THAT(reply.headers, IsEmpty()) << path;
  }
}

TEST(CallResourceTest, WithoutAClientEveryRouteFailsWithTheFixedErrorReplyAndLogsOnlyDecodeFailures) {
  ASSERT_EQ(kUnexpectedErrorBody.size(), 33U);
  Datasource datasource(nullptr);
  testsupport::LogCapture log;
  for (const char* method : {"GET", "POST", "DELETE"}) {
    // This route reads neither the method nor the body: the broken JSON causes no decode failure,
    // as the empty log below confirms. The 500 comes from the missing client alone.
    const auto reply = Call(datasource, "list-activity-modes", "{not json", method);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({ "message": "unexpected error" })");
    EXPECT_THAT(reply.headers, IsEmpty());
  }
  // These bodies decode, so the requests fail only for want of a client, and that failure is not
  // logged.
  EXPECT_EQ(Call(datasource, "profile-search", R"({"query":"x"})").status, 500);
  EXPECT_EQ(Call(datasource, "list-characters", R"({"membershipType":3,"membershipId":"1"})").status, 500);
  EXPECT_THAT(log.Lines(), IsEmpty());

  // Decoding comes before the client check, so bad bodies are logged even here. The empty body is
  // not JSON, and 46 is a number where the membership id has to be a string.
  EXPECT_EQ(Call(datasource, "profile-search", "").status, 500);
  EXPECT_EQ(Call(datasource, "list-characters", R"({"membershipType":3,"membershipId":46})").status, 500);
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_THAT(lines[0],
              HasSubstr(R"("@level":"error","@message":"Unable to unmarshal profile search body")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("@message":"Unable to unmarshal listCharacters body")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("error":")"));
}

// Handlers against an HTTPS double standing in for both the web API and the search service.
class ResourcesWithApiTest : public ::testing::Test {
 protected:
  // Runs after datasource_ is built but before the test sends its first request, so the double's
  // certificate is trusted by then.
  void SetUp() override { setenv("SSL_CERT_FILE", api_.CaFile().c_str(), 1); }

  // The double and the clock are declared before datasource_ because its initializer uses both;
  // they are also destroyed after it.
  testsupport::HttpsDouble api_;
  testsupport::ManualClock cacheClock_;
  // Both origins lead to the one double, so tests tell web API requests from search requests by
  // path. The manual clock drives the definition caches, which lets a test step through their
  // back-off without waiting.
  Datasource datasource_{std::make_shared<const bungieApi::BungieAPI>(
      "the-key",
      bungieApi::ClientOptions{.apiOrigin = api_.Origin(),
                               .transport = {},
                               .unixNow = {},
                               .definitions = std::make_shared<bungieApi::DefinitionCaches>(
                                   bungieApi::DefinitionCaches::Options{.now = cacheClock_.Clock()}),
                               .characterDescriptions = {},
                               .searchOrigin = api_.Origin()})};
};

TEST_F(ResourcesWithApiTest, ProfileSearchPassesTheServiceReplyThroughWithoutTheKey) {
  // The query " /#" has to arrive as one path segment, so its three characters become %20, %2F and
  // %23. Left raw, the slash would split the path and the # would start a fragment.
  api_.Serve("/players/0/%20%2F%23/",
             {.status = 404, .body = "<html>nobody</html>", .contentType = "text/html"});
  const auto reply = Call(datasource_, "profile-search", R"({"query":" /#"})");
  // The service's 404 and its content type are both dropped: the caller gets 200 with the body
  // untouched and no headers.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<html>nobody</html>");
  EXPECT_THAT(reply.headers, IsEmpty());

  const auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].path, "/players/0/%20%2F%23/");
  // The key belongs to the web API, so a request to the search service must not carry it.
  EXPECT_EQ(requests[0].Header("x-api-key"), std::nullopt);
  EXPECT_EQ(requests[0].Values("_cacheBust").size(), 1U);

  // The empty object searches for the empty name.
  api_.Serve("/players/0//", {.body = "[]"});
  // A missing query field decodes to the empty string, which leaves an empty segment in the path:
  // "/players/0//".
  EXPECT_EQ(Call(datasource_, "profile-search", "{}").body, "[]");
}

TEST_F(ResourcesWithApiTest, ListCharactersWritesCompactRowsAndEmptyListForNoData) {
  // The class numbers become descriptions: 0 gives Titan and 1 gives Hunter. A number without a
  // name, 7 here, still yields a row, described as Unknown.
  api_.Serve("/Platform/Destiny2/3/Profile/46/",
             {.body = replies::Profile({{"22", 1}, {"11", 0}, {"33", 7}})});
  auto reply = Call(datasource_, "list-characters", R"({"membershipType":3,"membershipId":"46"})");
  EXPECT_EQ(reply.status, 200);
  // Rows follow no fixed order; this client's map happens to give ascending ids.
  EXPECT_EQ(reply.body,
            R"([{"characterId":"11","description":"Titan"},{"characterId":"22","description":"Hunter"},)"
            R"({"characterId":"33","description":"Unknown"}])");

  // Serving the same path again replaces its reply. The changed answer shows that the character
  // list is fetched anew on each call, and a profile without data gives an empty list rather than
  // an error.
  api_.Serve("/Platform/Destiny2/3/Profile/46/", {.body = replies::ProfileWithoutData()});
  reply = Call(datasource_, "list-characters", R"({"membershipType":3,"membershipId":"46"})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[]");
}

TEST_F(ResourcesWithApiTest, ListActivityModesWritesEveryCachedModeEscaped) {
  testsupport::LogCapture log;
  // Unreachable tables: no rows; within the back-off the next call answers the same without a
  // request, after it the next call tries again.
  EXPECT_EQ(Call(datasource_, "list-activity-modes").body, "[]");
  // The manifest becomes available while the back-off still runs. At 59 seconds the answer must
  // stay empty and the request count must stay at one, which proves that the cache held back
  // rather than failing again. One more second, 60 in all, allows the second request.
  api_.Serve("/Platform/Destiny2/Manifest/", {.body = replies::Manifest()});
  cacheClock_.Advance(std::chrono::seconds(59));
  const auto within = Call(datasource_, "list-activity-modes");
  EXPECT_EQ(within.status, 200);
  EXPECT_EQ(within.body, "[]");
  EXPECT_EQ(api_.RequestsTo("/Platform/Destiny2/Manifest/").size(), 1U);
  cacheClock_.Advance(std::chrono::seconds(1));

  // Two entries share the value 5 and a third has 0. All three must come back in order: rows are
  // neither merged by value nor dropped for being zero.
  api_.Serve(replies::kModeTablePath,
             {.body = replies::ModeTable({{1, 5, "All <PvP> & more"}, {2, 5, "Duplicate"}, {3, 0, "None"}})});
  const auto reply = Call(datasource_, "list-activity-modes", "{broken");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"([{"value":5,"label":"All \u003cPvP\u003e \u0026 more"},{"value":5,"label":"Duplicate"},)"
            R"({"value":0,"label":"None"}])");
  EXPECT_EQ(api_.RequestsTo("/Platform/Destiny2/Manifest/").size(), 2U);
}

// ---- Clans ----------------------------------------------------------------------------------------

const replies::GroupMember kFounder{.groupId = "3074427",
                                    .memberType = 5,
                                    .membershipId = "4611686018468620320",
                                    .displayName = "dec4234",
                                    .bungieName = "dec4234",
                                    .bungieNameCode = 9904};
const replies::Group kMayhem{
    .groupId = "3074427", .name = "Heavenly Mayhem", .callsign = "HeM", .memberCount = 78};
// The callsign lies outside ASCII; the expected bodies show it written as plain UTF-8, without an
// escape.
const replies::Group kDescend{.groupId = "4107840", .name = "Descend", .callsign = "Ð", .memberCount = 91};

TEST_F(ResourcesWithApiTest, ClanSearchAnswersTheClanOfThatNameOrNone) {
  // The space in the name has to be sent as %20, otherwise the double has no reply for the path.
  api_.Serve("/Platform/GroupV2/Name/Heavenly%20Mayhem/1/",
             {.body = replies::GroupResponse(kMayhem, kFounder)});
  auto reply = Call(datasource_, "clan-search", R"({"query":"Heavenly Mayhem"})", "POST");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"([{"groupId":"3074427","name":"Heavenly Mayhem","callsign":"HeM","memberCount":78}])");

  // A name the web API knows no clan by, whichever of its two failures it gives.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {400, replies::GroupNotFound()}, {200, replies::ClanNotFound()}}) {
    // One failure arrives as HTTP 400 and the other inside a 200 reply, so the handler cannot go
    // by the HTTP status alone. Each pass replaces the reply served for the path.
    api_.Serve("/Platform/GroupV2/Name/Nobody/1/", {.status = status, .body = body});
    reply = Call(datasource_, "clan-search", R"({"query":"Nobody"})", "POST");
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, "[]") << body;
  }

  // The empty name asks nothing.
  const std::size_t asked = api_.Requests().size();
  reply = Call(datasource_, "clan-search", R"({"query":""})", "POST");
  EXPECT_EQ(reply.body, "[]");
  // Compares the count of all requests, not those to one path, so a request to an unexpected path
  // would be caught too.
  EXPECT_EQ(api_.Requests().size(), asked);
}

TEST_F(ResourcesWithApiTest, PlayerClanListsEachClanOfTheMembershipOrNone) {
  // Type 3 and the membership id from the body below are placed in the path, so a handler that
  // mixed them up would miss the served reply.
  const std::string path = "/Platform/GroupV2/User/3/4611686018468620320/0/1/";
  const std::string body = R"({"membershipType":3,"membershipId":"4611686018468620320"})";
  api_.Serve(path, {.body = replies::GroupsForMember(kFounder, {kMayhem, kDescend})});
  auto reply = Call(datasource_, "player-clan", body, "POST");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"([{"groupId":"3074427","name":"Heavenly Mayhem","callsign":"HeM","memberCount":78},)"
            R"({"groupId":"4107840","name":"Descend","callsign":"Ð","memberCount":91}])");

  // A membership with no clans is a successful answer with an empty list, not a failure.
  api_.Serve(path, {.body = replies::GroupsForMember(kFounder, {})});
  reply = Call(datasource_, "player-clan", body, "POST");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[]");
}

TEST_F(ResourcesWithApiTest, ClanMembersListsEveryMemberOverThePagesOrNone) {
  const std::string path = "/Platform/GroupV2/3074427/Members/";
  // Has no Bungie name, so the row falls back to the display name, written without a "#" code even
  // though the copied code 9904 is still set.
  replies::GroupMember unnamed = kFounder;
  unnamed.membershipId = "4611686018468620321";
  unnamed.displayName = "Guardian_pc";
  unnamed.bungieName = "";
  replies::GroupMember padded = kFounder;
  padded.membershipId = "4611686018468620322";
  padded.membershipType = 2;
  padded.bungieName = "Régo";
  // The code is padded to four digits: 42 becomes "#0042".
  padded.bungieNameCode = 42;
  // Page 1 says that more follow and page 2 says that none do. The handler has to request the
  // second page to find the third member, and the rows keep page order.
  api_.ServeWhen(path, "currentpage", "1", {.body = replies::MembersPage({kFounder, unnamed}, 1, true, 3)});
  api_.ServeWhen(path, "currentpage", "2", {.body = replies::MembersPage({padded}, 2, false, 3)});
  auto reply = Call(datasource_, "clan-members", R"({"groupId":"3074427"})", "POST");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"([{"name":"dec4234#9904","membershipType":3,"membershipId":"4611686018468620320"},)"
                        R"({"name":"Guardian_pc","membershipType":3,"membershipId":"4611686018468620321"},)"
                        R"({"name":"Régo#0042","membershipType":2,"membershipId":"4611686018468620322"}])");

  api_.Serve("/Platform/GroupV2/99/Members/", {.status = 400, .body = replies::GroupNotFound()});
  reply = Call(datasource_, "clan-members", R"({"groupId":"99"})", "POST");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[]");
}

TEST_F(ResourcesWithApiTest, ClanRoutesFailOnBadInputAndOnOtherWebApiFailures) {
  testsupport::LogCapture log;
  // The entries fail at two points. Broken JSON and values of the wrong type fail to decode;
  // "46a", "../1" and the missing id decode but are not strings of digits. That second check
  // matters because ids become path segments, where "../1" would change which resource is asked
  // for.
  const std::vector<std::pair<std::string, std::string>> badInput = {
      {"clan-search", "{not json"},
      {"clan-search", R"({"query":7})"},
      {"player-clan", R"({"membershipType":3,"membershipId":46})"},
      {"player-clan", R"({"membershipType":3,"membershipId":"46a"})"},
      {"player-clan", R"({"membershipType":3,"membershipId":"../1"})"},
      {"player-clan", R"({"membershipType":3})"},
      {"clan-members", R"({"groupId":"../1"})"},
      {"clan-members", R"({"groupId":3074427})"},
  };
  for (const auto& [path, body] : badInput) {
    const auto reply = Call(datasource_, path, body, "POST");
    EXPECT_EQ(reply.status, 500) << path << " " << body;
    EXPECT_EQ(reply.body, kUnexpectedErrorBody) << path << " " << body;
  }
  // No request was recorded, so bad input is refused before the web API is contacted.
  EXPECT_THAT(api_.Requests(), IsEmpty());
  EXPECT_THAT(log.All(), HasSubstr(R"("@message":"Unable to unmarshal clan search body")"));
  EXPECT_THAT(log.All(), HasSubstr(R"("@message":"Unable to unmarshal playerClan body")"));
  EXPECT_THAT(log.All(), HasSubstr("membershipId is not a string of digits"));

  // This failure does not mean "no such clan", so both routes must answer 500; an empty list here
  // would hide an outage as a missing clan.
  const std::string down = replies::Failure("SystemDisabled", "Maintenance.", 5);
  api_.Serve("/Platform/GroupV2/Name/Any/1/", {.status = 503, .body = down});
  api_.Serve("/Platform/GroupV2/User/3/46/0/1/", {.status = 503, .body = down});
  EXPECT_EQ(Call(datasource_, "clan-search", R"({"query":"Any"})", "POST").status, 500);
  EXPECT_EQ(Call(datasource_, "player-clan", R"({"membershipType":3,"membershipId":"46"})", "POST").status,
            500);
  const auto lines = log.Lines();
  // Finds a line by its message, since the log already holds lines from the bad input above and
  // positions would be brittle. When nothing matches it returns an empty string, and the HasSubstr
  // checks then fail with a readable message.
  const auto lineWith = [&](std::string_view message) {
    const auto found = std::ranges::find_if(lines, [&](const std::string& line) {
      return line.find("\"@message\":\"" + std::string(message) + "\"") != std::string::npos;
    });
    return found == lines.end() ? std::string() : *found;
  };
  const std::string byName = lineWith("Error requesting clan by name");
  const std::string ofPlayer = lineWith("Error requesting clans of player");
  EXPECT_THAT(byName, HasSubstr(R"("@message":"Error requesting clan by name")"));
  // The logged error joins the reply's status name and its message with a colon, which is how the
  // outage's cause reaches the log while the caller sees only the fixed body.
  EXPECT_THAT(byName, HasSubstr(R"("error":"SystemDisabled: Maintenance.")"));
  EXPECT_THAT(ofPlayer, HasSubstr(R"("@message":"Error requesting clans of player")"));
  EXPECT_THAT(ofPlayer, HasSubstr(R"("membershipId":"46")"));
}

}  // namespace
}  // namespace plugin
