// Group records against small replies in the web API's real shapes: int64s as text, members
// without a Bungie name or a status time, empty user cards, escaped slashes and non-ASCII names.
#include "models/groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/json.h"

namespace models {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kMembersPage = R"({
  "results": [
    {"memberType": 5, "isOnline": true, "lastOnlineStatusChange": "1638713012", "groupId": "4107840",
     "destinyUserInfo": {"LastSeenDisplayName": "Tom", "LastSeenDisplayNameType": 3,
                         "iconPath": "\/img\/theme\/bungienet\/icons\/steamLogo.png", "crossSaveOverride": 3,
                         "applicableMembershipTypes": [1, 3], "isPublic": false, "membershipType": 3,
                         "membershipId": "4611686018467765462", "displayName": "N3m\u262f-san",
                         "bungieGlobalDisplayName": "Régo", "bungieGlobalDisplayNameCode": 472},
     "bungieNetUserInfo": {"supplementalDisplayName": "Régo#0472", "membershipType": 254,
                           "membershipId": "23367403"},
     "joinDate": "2021-07-06T02:31:44Z"},
    {"memberType": 2, "isOnline": false, "groupId": "4107840",
     "destinyUserInfo": {"iconPath": "", "membershipType": 4, "membershipId": "4611686018474873575",
                         "displayName": ""},
     "bungieNetUserInfo": { },
     "joinDate": "2018-03-22T03:07:29Z"},
    {"memberType": 3, "isOnline": false, "lastOnlineStatusChange": "0", "groupId": "4107840",
     "destinyUserInfo": {"membershipType": 1, "membershipId": "4611686018429676339",
                         "displayName": "marklar sf", "bungieGlobalDisplayNameCode": null}}
  ],
  "totalResults": 103,
  "hasMore": true,
  "query": {"itemsPerPage": 100, "currentPage": 1, "requestContinuationToken": null},
  "useTotalResults": true
})";

// Decodes one page and checks the members by position, since each of the three stands for a
// different shape. Changing their order in kMembersPage means changing the indexes here.
TEST(GroupRecords, MembersPageInTheRealShape) {
  auto page = Decode<SearchResultOfGroupMember>(kMembersPage);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->TotalResults, 103);
  EXPECT_TRUE(page->HasMore);
  // Must be an ASSERT: the lines below index Results[0] to Results[2], which would be out of range
  // on a shorter list.
  ASSERT_EQ(page->Results.size(), 3U);

  const GroupMember& founder = page->Results[0];
  EXPECT_EQ(founder.MemberType, 5);
  EXPECT_TRUE(founder.IsOnline);
  EXPECT_EQ(founder.LastOnlineStatusChange, 1638713012);
  EXPECT_EQ(founder.GroupId, 4107840);
  // 1625538704 is 18814 days of 86400 s (1625529600) plus 02:31:44 (9104 s).
  EXPECT_EQ(founder.JoinDate, (Instant{1625538704, 0}));
  EXPECT_EQ(founder.DestinyUserInfo.MembershipType, 3);
  // The id lies just above 2^62, where neighbouring doubles are 1024 apart, so an exact match
  // shows that it did not pass through floating point.
  EXPECT_EQ(founder.DestinyUserInfo.MembershipId, 4611686018467765462);
  EXPECT_EQ(founder.DestinyUserInfo.DisplayName, "N3m\u262f-san");
  EXPECT_EQ(founder.DestinyUserInfo.BungieGlobalDisplayName, "Régo");
  // The code is kept as the plain number 472. The leading zero of "#0472" is added only when
  // MemberName writes it.
  EXPECT_EQ(founder.DestinyUserInfo.BungieGlobalDisplayNameCode, 472);

  // A member from before status times were kept: no time at all, told apart from a time of 0.
  const GroupMember& old = page->Results[1];
  EXPECT_FALSE(old.IsOnline);
  EXPECT_EQ(old.LastOnlineStatusChange, std::nullopt);
  EXPECT_EQ(old.DestinyUserInfo.MembershipType, 4);
  EXPECT_EQ(old.DestinyUserInfo.DisplayName, "");
  // The text "0" is a value that was sent, so the optional holds 0 and is not empty as it is for
  // the second member.
  EXPECT_EQ(page->Results[2].LastOnlineStatusChange, 0);
  // An explicit null reads as no value, and does not fail the member.
  EXPECT_EQ(page->Results[2].DestinyUserInfo.BungieGlobalDisplayNameCode, std::nullopt);
  // The join date has no "absent" state of its own: without the key it equals a default Instant.
  EXPECT_EQ(page->Results[2].JoinDate, Instant{});
}

// Sets a page with nothing in it, which is a success, against ids of the wrong kind, which fail
// the whole decode.
TEST(GroupRecords, AnEmptyPageAndAnIdThatIsNoIntegerText) {
  auto empty = Decode<SearchResultOfGroupMember>(R"({"results": [], "totalResults": 0, "hasMore": false})");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->Results.empty());
  EXPECT_FALSE(empty->HasMore);

  // The web API writes int64s as text: a bare number is a different reply, not a member.
  for (std::string_view member : {R"({"groupId": 4107840})", R"({"destinyUserInfo": {"membershipId": 46}})",
                                  R"({"lastOnlineStatusChange": 1638713012})", R"({"groupId": "41x"})"}) {
    // Each fragment becomes the only element of the list, so the error must name index 0. Three
    // fragments hold a bare number where text is due. The fourth, "41x", is text that starts with
    // digits, so reading a numeric prefix is not enough.
    auto decoded = Decode<SearchResultOfGroupMember>(R"({"results": [)" + std::string(member) + "]}");
    ASSERT_FALSE(decoded) << member;
    EXPECT_THAT(decoded.error().message, HasSubstr("results[0]")) << member;
  }
}

// Looks up values at three depths: the group's own members under "detail", then the callsign one
// level further down in "clanInfo". The reply carries much more than is asserted, and decoding has
// to get past all of it.
TEST(GroupRecords, GroupByNameReadsTheDetailAndTheCallsign) {
  auto group = Decode<GroupResponse>(R"({
    "detail": {"groupId": "3074427", "name": "Heavenly Mayhem", "groupType": 1,
               "membershipIdCreated": "17506516", "creationDate": "2018-04-05T18:10:58.836Z",
               "about": "line one\nline two", "tags": [], "memberCount": 78, "isPublic": true,
               "features": {"maximumMembers": 100, "membershipTypes": [1, 2, 3, 5]},
               "clanInfo": {"d2ClanProgressions": {"584850370": {"progressionHash": 584850370, "level": 6}},
                            "clanCallsign": "Ð",
                            "clanBannerData": {"decalId": 4142223388}}},
    "founder": {"memberType": 5, "isOnline": false, "lastOnlineStatusChange": "1644181974",
                "groupId": "3074427", "destinyUserInfo": {"membershipType": 3,
                "membershipId": "4611686018468620320", "bungieGlobalDisplayName": "dec4234",
                "bungieGlobalDisplayNameCode": 9904}, "joinDate": "2019-12-02T22:23:19Z"},
    "alliedIds": [], "allianceStatus": 0, "currentUserMemberMap": {}
  })");
  ASSERT_TRUE(group) << group.error().message;
  EXPECT_EQ(group->Detail.GroupId, 3074427);
  EXPECT_EQ(group->Detail.Name, "Heavenly Mayhem");
  EXPECT_EQ(group->Detail.GroupType, 1);
  EXPECT_EQ(group->Detail.MemberCount, 78);
  EXPECT_EQ(group->Detail.ClanInfo.ClanCallsign, "Ð");
}

// Each element of the list pairs a "member" with its "group", and both are read from the same
// element.
TEST(GroupRecords, GroupsForMemberListsEachMembershipsGroup) {
  auto groups = Decode<GetGroupsForMemberResponse>(R"({
    "areAllMembershipsInactive": {"4107840": false},
    "results": [{"member": {"memberType": 3, "isOnline": false, "lastOnlineStatusChange": "1644092530",
                            "groupId": "4107840",
                            "destinyUserInfo": {"membershipType": 3, "membershipId": "4611686018467765462",
                                                "displayName": "Kigstn"}},
                 "group": {"groupId": "4107840", "name": "Descend", "groupType": 1, "memberCount": 91,
                           "clanInfo": {"clanCallsign": "Ð"}}}]
  })");
  ASSERT_TRUE(groups) << groups.error().message;
  ASSERT_EQ(groups->Results.size(), 1U);
  EXPECT_EQ(groups->Results[0].Group.GroupId, 4107840);
  EXPECT_EQ(groups->Results[0].Group.Name, "Descend");
  EXPECT_EQ(groups->Results[0].Group.MemberCount, 91);
  EXPECT_EQ(groups->Results[0].Member.LastOnlineStatusChange, 1644092530);
  EXPECT_FALSE(groups->HasMore);  // trimmed replies carry no paging members

  // A player in no group gets an empty list, which decodes as a success and not as an error.
  auto none = Decode<GetGroupsForMemberResponse>(R"({"areAllMembershipsInactive": {}, "results": [],
                                                     "totalResults": 0, "hasMore": false})");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->Results.empty());
}

// Runs MemberName over the choice between the two names. The Bungie form needs both a non-empty
// name and a code; with either missing, the display name is returned unchanged.
TEST(GroupRecords, MemberNameIsTheBungieNameWithAFourDigitCodeElseTheDisplayName) {
  struct Case {
    std::string bungieName;
    // Optional because 0 is a real code: it gives "Zero#0000", whereas no code at all gives the
    // display name.
    std::optional<std::int64_t> code;
    std::string expected;
  };
  // Codes are padded with zeros to four digits: 472 becomes "0472" and 5 becomes "0005". The last
  // two rows lack one half each, an empty name with code 1234 and a name without a code, and both
  // fall back.
  const std::vector<Case> cases = {
      {"dec4234", 9904, "dec4234#9904"}, {"Régo", 472, "Régo#0472"},
      {"Zero", 0, "Zero#0000"},          {"Five", 5, "Five#0005"},
      {"", 1234, "platform name"},       {"NoCode", std::nullopt, "platform name"},
  };
  for (const Case& c : cases) {
    // Designated initializers must follow the order in which the struct declares its members.
    // DisplayName is the same in every row, so "platform name" in a result can only come from the
    // fallback.
    const GroupUserInfoCard card{.DisplayName = "platform name",
                                 .BungieGlobalDisplayName = c.bungieName,
                                 .BungieGlobalDisplayNameCode = c.code};
    EXPECT_EQ(MemberName(card), c.expected) << c.bungieName;
  }
}

}  // namespace
}  // namespace models
