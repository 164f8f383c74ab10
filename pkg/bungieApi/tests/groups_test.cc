// The group requests: their paths and queries, their replies, and the failures of a group that
// does not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

using testing::ClientOf;
using testing::Json;
using testing::kApiKey;
using testsupport::HttpsDouble;

// Checks the three group lookups against an HTTPS double: a test serves a generated reply under
// the path it expects, calls a client made by ClientOf, and compares the parsed result with the
// data the reply was built from. The clan is built once, on first use, and shared by the tests, so
// served bodies and expected values have one source; it is const because a change would leak
// between tests. The last test sends the same failing reply to all three lookups and checks that
// they report it alike.
const replies::Clan& FiveMembers() {
  static const replies::Clan clan = replies::GenerateClan({.members = 5, .now = testing::kNow});
  return clan;
}

// Five members at two a page: page 2 holds indexes 2 and 3 with more to follow, and page 3 holds
// only index 4.
TEST(RequestGroupMembers, AsksForThePageAndReadsItsMembers) {
  HttpsDouble server;
  server.Serve("/Platform/GroupV2/4107001/Members/", Json(replies::ClanMembersPage(FiveMembers(), 2, 2)));
  auto page = ClientOf(server).RequestGroupMembers(backend::Context{}, "4107001", 2);
  ASSERT_TRUE(page) << page.error().message;

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1U);
  // The page number travels in the query, after _cacheBust because keys are sorted.
  EXPECT_EQ(requests[0].query, "_cacheBust=1700000000&currentpage=2");
  EXPECT_EQ(requests[0].Header("x-api-key"), std::string(kApiKey));

  EXPECT_TRUE(page->HasMore);
  EXPECT_EQ(page->TotalResults, 5);
  ASSERT_EQ(page->Results.size(), 2U);
  // Pages count from 1, so page 2 starts at index (2 - 1) * 2 = 2.
  const auto& expected = FiveMembers().members[2].listed;
  const auto& member = page->Results[0];
  // The parsed id is a number while the generated one is text, so it is turned back into text to
  // compare.
  EXPECT_EQ(std::to_string(member.DestinyUserInfo.MembershipId), expected.membershipId);
  EXPECT_EQ(member.DestinyUserInfo.BungieGlobalDisplayName, expected.bungieName);
  EXPECT_EQ(member.DestinyUserInfo.BungieGlobalDisplayNameCode, expected.bungieNameCode);
  EXPECT_EQ(member.LastOnlineStatusChange, expected.lastOnlineStatusChange);
  EXPECT_EQ(member.GroupId, 4107001);

  // The last page says no more follow.
  server.Serve("/Platform/GroupV2/4107001/Members/", Json(replies::ClanMembersPage(FiveMembers(), 3, 2)));
  auto last = ClientOf(server).RequestGroupMembers(backend::Context{}, "4107001", 3);
  ASSERT_TRUE(last) << last.error().message;
  EXPECT_FALSE(last->HasMore);
  EXPECT_EQ(last->Results.size(), 1U);
}

// A path segment is escaped differently from a query value: a space becomes %20, not "+". A slash
// becomes %2F, so a name cannot add a segment of its own. "Ð" is two bytes in UTF-8 and gives
// %C3%90, while "-", "_", "~" and "." stay as they are.
TEST(RequestGroupByName, SendsTheNameAsOneEscapedSegment) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Heavenly Mayhem", "/Platform/GroupV2/Name/Heavenly%20Mayhem/1/"},
      {"a/b?c#d+e&f", "/Platform/GroupV2/Name/a%2Fb%3Fc%23d%2Be%26f/1/"},
      {"Ð-clan_~.", "/Platform/GroupV2/Name/%C3%90-clan_~./1/"},
  };
  for (const auto& [name, path] : cases) {
    SCOPED_TRACE(name);
    HttpsDouble server;
    server.Serve(path, Json(replies::GroupResponse(
                           {.groupId = "3074427", .name = name, .callsign = "HeM", .memberCount = 78},
                           FiveMembers().members[0].listed)));
    auto group = ClientOf(server).RequestGroupByName(backend::Context{}, name);
    ASSERT_TRUE(group) << group.error().message;
    EXPECT_EQ(group->Detail.GroupId, 3074427);
    // The reply carries the name unescaped, so it must come back exactly as it was passed in.
    EXPECT_EQ(group->Detail.Name, name);
    EXPECT_EQ(group->Detail.ClanInfo.ClanCallsign, "HeM");
    EXPECT_EQ(group->Detail.MemberCount, 78);
  }
}

TEST(RequestGroupsForMember, ListsTheMembersClansOrNone) {
  const auto& member = FiveMembers().members[1].listed;
  // The 3 passed to the request becomes the segment before the member's id.
  const std::string path = "/Platform/GroupV2/User/3/" + member.membershipId + "/0/1/";
  HttpsDouble server;
  server.Serve(path, Json(replies::GroupsForMember(member, {FiveMembers().group})));
  auto groups = ClientOf(server).RequestGroupsForMember(backend::Context{}, 3, member.membershipId);
  ASSERT_TRUE(groups) << groups.error().message;
  ASSERT_EQ(groups->Results.size(), 1U);
  EXPECT_EQ(groups->Results[0].Group.Name, "Qelmira Vanguard");
  EXPECT_EQ(groups->Results[0].Group.ClanInfo.ClanCallsign, "QLM");
  EXPECT_EQ(groups->Results[0].Group.MemberCount, 5);

  // Serves the same path again, now with an empty list. A member without a clan is a successful
  // result with no entries, not an error.
  server.Serve(path, Json(replies::GroupsForMember(member, {})));
  auto none = ClientOf(server).RequestGroupsForMember(backend::Context{}, 3, member.membershipId);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->Results.empty());
}

// The three requests return different Result types; reducing them to their errors lets one vector
// hold them. A success becomes nullopt, so the loop below reports it instead of reading an error
// that is not there.
template <class T>
std::optional<backend::Error> FailureOf(const backend::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The message is the envelope's status name and text joined by ": ", or the HTTP status when the
// body is no envelope, as with the HTML page. The HTTP status alone does not settle the outcome:
// ClanNotFound fails although it arrives with 200, and of the two replies with 400 only
// GroupNotFound counts as a missing group.
TEST(GroupRequests, FailWithTheEnvelopesMessageAndTellAGroupThatDoesNotExist) {
  struct Case {
    std::string body;
    int status;
    std::string message;
    bool noSuchGroup;
  };
  const std::vector<Case> cases = {
      {replies::GroupNotFound(), 400, "GroupNotFound: The group was not found.", true},
      {replies::ClanNotFound(), 200, "ClanNotFound: The clan was not found.", true},
      {replies::Failure("SystemDisabled", "Maintenance.", 5), 503, "SystemDisabled: Maintenance.", false},
      {replies::Failure("GroupMembershipNotFound", "GroupMembershipNotFound", 611), 400,
       "GroupMembershipNotFound: GroupMembershipNotFound", false},
      {"<html>bad gateway</html>", 502, "HTTP 502 Bad Gateway", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpsDouble server;
    testsupport::Reply reply = Json(c.body);
    // Set apart from the body so that an error envelope can also arrive with status 200.
    reply.status = c.status;
    // The same reply is served under all three paths, so a difference between the failures can
    // only come from the client.
    server.Serve("/Platform/GroupV2/99/Members/", reply);
    server.Serve("/Platform/GroupV2/Name/Nobody/1/", reply);
    server.Serve("/Platform/GroupV2/User/3/99/0/1/", reply);
    const BungieAPI client = ClientOf(server);
    const backend::Context context;
    const std::vector<std::optional<backend::Error>> failures = {
        FailureOf(client.RequestGroupMembers(context, "99", 1)),
        FailureOf(client.RequestGroupByName(context, "Nobody")),
        FailureOf(client.RequestGroupsForMember(context, 3, "99")),
    };
    for (const auto& failure : failures) {
      // Stops here on an unexpected success, since the lines below dereference the error.
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->message, c.message);
      EXPECT_EQ(IsNoSuchGroup(*failure), c.noSuchGroup);
    }
  }
}

}  // namespace
}  // namespace bungieApi
