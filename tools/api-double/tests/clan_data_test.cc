// The double's generated clan, read back through the plugin's own group and history records.
#include "tools/api-double/clan_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "models/groups.h"
#include "models/json.h"
#include "models/records.h"

namespace apidouble {
namespace {

using ::testing::SizeIs;

// Every call takes the time as an argument, so the tests step the clock by adding to this value
// and never wait.
constexpr std::int64_t kNow = 1700000000;
constexpr std::string_view kGroupId = "4107001";

// The wrapper that the answers are decoded through, successes and failures alike. A failure
// carries its reason in ErrorCode and ErrorStatus, which is why the tests below can decode an
// error answer with the same record type.
template <class T>
struct Envelope {
  T Response;
  std::int64_t ErrorCode = 0;
  std::string ErrorStatus;
};
// The unnamed models::For parameter only selects this overload for the record type. It is found by
// argument-dependent lookup through Envelope, so it has to stay in Envelope's namespace.
template <class T>
constexpr auto JsonFields(models::For<Envelope<T>> /*record*/) {
  using R = Envelope<T>;
  return models::Fields(models::Member("Response", &R::Response), models::Member("ErrorCode", &R::ErrorCode),
                        models::Member("ErrorStatus", &R::ErrorStatus));
}

// Decodes a body without stopping the test: a decoding failure is recorded by the EXPECT, and the
// caller then gets an empty envelope, so its own comparisons run on default values instead of on a
// missing result.
template <class T>
Envelope<T> Read(const Answer& answer) {
  auto decoded = models::Decode<Envelope<T>>(answer.body);
  EXPECT_TRUE(decoded) << decoded.error().message;
  return decoded.value_or(Envelope<T>{});
}

// Reads one character's history where success is expected. No answer at all fails the test and
// yields an empty list; a status other than 200 also fails it, but the body is still decoded.
std::vector<models::DestinyHistoricalStatsPeriodGroup> Page0(ClanData& clan, const std::string& character,
                                                             std::int64_t now) {
  auto answer = clan.HistoryPage(character, 0, 0, 250, now);
  EXPECT_TRUE(answer);
  if (!answer) return {};
  EXPECT_EQ(answer->status, 200);
  return Read<models::DestinyActivityHistoryResults>(*answer).Response.Activities;
}

TEST(ClanData, MembersPagesFollowHasMoreAndAnUnknownGroupIsNotFound) {
  ClanData clan({.members = 12, .pageSize = 5, .activitiesPerCharacter = 5}, kNow);
  std::set<std::int64_t> seen;
  // Twelve members at five a page give 5, 5 and 2. The fourth request lies past the end and must
  // still succeed with an empty page, and HasMore must already be false on the short third page.
  const std::vector<std::pair<std::size_t, bool>> pages = {{5, true}, {5, true}, {2, false}, {0, false}};
  for (std::size_t p = 0; p < pages.size(); ++p) {
    // Pages are numbered from 1, while the table of expectations is indexed from 0.
    const Answer answer = clan.MembersPage(kGroupId, static_cast<int>(p + 1), kNow);
    ASSERT_EQ(answer.status, 200);
    const auto page = Read<models::SearchResultOfGroupMember>(answer).Response;
    EXPECT_THAT(page.Results, SizeIs(pages[p].first)) << "page " << p + 1;
    EXPECT_EQ(page.HasMore, pages[p].second) << "page " << p + 1;
    // The total counts the whole clan on each page, the empty one included, not the members on
    // that page.
    EXPECT_EQ(page.TotalResults, 12);
    for (const auto& member : page.Results) {
      EXPECT_EQ(member.GroupId, 4107001);
      seen.insert(member.DestinyUserInfo.MembershipId);
    }
  }
  // The set drops repeats, so twelve distinct ids from pages of 5 + 5 + 2 show that no member was
  // listed twice or left out.
  EXPECT_THAT(seen, SizeIs(12));

  const Answer unknown = clan.MembersPage("999", 1, kNow);
  EXPECT_NE(unknown.status, 200);
  const auto failure = Read<models::SearchResultOfGroupMember>(unknown);
  EXPECT_EQ(failure.ErrorCode, 622);
  EXPECT_EQ(failure.ErrorStatus, "GroupNotFound");
}

TEST(ClanData, MembersHaveNamesStatusesProfilesAndSomePrivateHistories) {
  // No page size is given, yet all 15 members are expected on the first page, so the default has
  // to be at least 15.
  ClanData clan({.members = 15, .activitiesPerCharacter = 10}, kNow);
  const auto page = Read<models::SearchResultOfGroupMember>(clan.MembersPage(kGroupId, 1, kNow)).Response;
  ASSERT_THAT(page.Results, SizeIs(15));
  int online = 0;
  int withoutBungieName = 0;
  int shortCodes = 0;
  for (const auto& member : page.Results) {
    online += member.IsOnline ? 1 : 0;
    ASSERT_TRUE(member.LastOnlineStatusChange);
    EXPECT_LT(*member.LastOnlineStatusChange, kNow);
    const auto& card = member.DestinyUserInfo;
    withoutBungieName += card.BungieGlobalDisplayNameCode ? 0 : 1;
    // A missing code becomes 1000 and so is not counted as short. A code below 1000 has fewer than
    // four digits, the case where a name's code needs leading zeros.
    shortCodes += card.BungieGlobalDisplayNameCode.value_or(1000) < 1000 ? 1 : 0;
  }
  EXPECT_EQ(online, 3);  // every fifth
  EXPECT_EQ(withoutBungieName, 1);
  EXPECT_GT(shortCodes, 0);

  // Histories are private for some members, but their profiles are not: the profile checks in this
  // loop run for private members too, before the history is asked for. With 15 members, one in
  // seven gives two.
  int privateMembers = 0;
  for (const auto& member : page.Results) {
    const auto& card = member.DestinyUserInfo;
    const std::string id = std::to_string(card.MembershipId);
    auto profile = clan.Profile(3, id, true);
    ASSERT_TRUE(profile) << id;
    const auto read = Read<models::DestinyProfileResponse>(*profile).Response;
    // The profile component names the member as the members page does; asked alone, the
    // characters come without it.
    ASSERT_TRUE(read.Profile.Data) << id;
    EXPECT_EQ(models::MemberName(read.Profile.Data->UserInfo), models::MemberName(card)) << id;
    EXPECT_FALSE(Read<models::DestinyProfileResponse>(*clan.Profile(3, id, false)).Response.Profile.Data);
    const auto& characters = read.Characters.Data;
    ASSERT_TRUE(characters) << id;
    ASSERT_THAT(*characters, SizeIs(3)) << id;
    for (const auto& [characterId, character] : *characters)
      EXPECT_TRUE(character.DateLastPlayed) << characterId;
    // One character is enough to tell whether the member is private, so only the first in the map
    // is asked.
    auto history = clan.HistoryPage(std::to_string(characters->begin()->first), 0, 0, 250, kNow);
    ASSERT_TRUE(history);
    if (history->status == 200) continue;
    ++privateMembers;
    EXPECT_EQ(history->status, 500);
    const auto failure = Read<models::DestinyActivityHistoryResults>(*history);
    EXPECT_EQ(failure.ErrorCode, 1665);
    EXPECT_EQ(failure.ErrorStatus, "DestinyPrivacyRestriction");
  }
  EXPECT_EQ(privateMembers, 2);  // every seventh
  // An id outside the clan yields no answer at all, unlike the unknown group, which is answered
  // with an error body.
  EXPECT_FALSE(clan.Profile(3, "4611686018400012345", true));
  EXPECT_FALSE(clan.HistoryPage("2305843009300000001", 0, 0, 250, kNow));
}

TEST(ClanData, MembersWhoPlayedTogetherShareTheGamesInstanceId) {
  // Page0 expects status 200 for every character read below, so this clan must have no private
  // members; privateEvery is 0 for that.
  ClanData clan({.members = 20, .privateEvery = 0, .activitiesPerCharacter = 20, .days = 7}, kNow);
  const replies::Clan roster = clan.Roster(kNow);
  std::map<std::int64_t, std::set<std::string>> playersOf;  // instance id -> members
  std::size_t games = 0;
  for (const auto& member : roster.members) {
    for (const auto& character : member.characterIds) {
      const auto activities = Page0(clan, character, kNow);
      // Kept per character: an instance id may come back under another member, but not twice in
      // one character's list.
      std::set<std::int64_t> own;
      for (std::size_t i = 0; i < activities.size(); ++i) {
        if (i > 0) EXPECT_GE(activities[i - 1].Period, activities[i].Period) << "newest first";
        EXPECT_TRUE(own.insert(activities[i].ActivityDetails.InstanceId).second) << "listed once";
        // The window is seven days, 604800 s, with 600 s of slack, so a start as early as kNow -
        // 605400 passes.
        EXPECT_GE(activities[i].Period.seconds, kNow - 7 * 24 * 3600 - 600);
        // Keyed by member, not by character, so two characters of one member in the same game
        // would not count as playing together.
        playersOf[activities[i].ActivityDetails.InstanceId].insert(member.listed.membershipId);
      }
      games += activities.size();
    }
  }
  // Counts listings, not distinct games: 20 members with 3 characters and 20 activities each make
  // at least 1200.
  EXPECT_GE(games, std::size_t{20 * 3 * 20});
  std::size_t together = 0;
  // A game counts as shared once two different members list it; more than a fifth of the distinct
  // games must be.
  for (const auto& [instance, players] : playersOf) together += players.size() > 1 ? 1 : 0;
  EXPECT_GT(together, playersOf.size() / 5);
}

TEST(ClanData, PlayGivesTheNextPublicOfflineMembersAGameTogetherAndANewStatusTime) {
  ClanData clan({.members = 10, .activitiesPerCharacter = 3}, kNow);
  const replies::Clan before = clan.Roster(kNow);
  // Reads the times through the profile answer, not the roster, so the test also shows that a play
  // reaches what a client would see. A character without a time counts as 0.
  const auto lastPlayed = [&](const std::string& membershipId) {
    std::map<std::string, std::int64_t> when;  // character id -> dateLastPlayed
    const auto profile = Read<models::DestinyProfileResponse>(*clan.Profile(3, membershipId, true)).Response;
    for (const auto& [characterId, character] : *profile.Characters.Data) {
      when[std::to_string(characterId)] = character.DateLastPlayed.value_or(models::Instant{}).seconds;
    }
    return when;
  };
  std::vector<std::map<std::string, std::int64_t>> lastPlayedBefore;
  // Stored in roster order and looked up by the same index after the play, so both rosters must
  // list the members in the same order.
  for (const auto& member : before.members)
    lastPlayedBefore.push_back(lastPlayed(member.listed.membershipId));
  const std::int64_t later = kNow + 100;
  const auto played = clan.Play(4, later);
  ASSERT_THAT(played, SizeIs(4));
  const replies::Clan after = clan.Roster(later);

  std::map<std::int64_t, int> newGames;  // instance id -> players
  for (std::size_t m = 0; m < after.members.size(); ++m) {
    const auto& member = after.members[m];
    const bool player = std::ranges::find(played, member.listed.membershipId) != played.end();
    if (!player) {
      EXPECT_EQ(member.listed.lastOnlineStatusChange, before.members[m].listed.lastOnlineStatusChange);
      continue;
    }
    // Play has to pass over private and online members; those it picks were offline before and are
    // offline again afterwards.
    EXPECT_FALSE(member.privateHistory);
    EXPECT_FALSE(before.members[m].listed.isOnline);
    EXPECT_FALSE(member.listed.isOnline);
    EXPECT_EQ(member.listed.lastOnlineStatusChange, later);
    // The character played follows from the time: 1700000100 % 3 is 0, so here it is each player's
    // first.
    const auto newest = Page0(clan, member.characterIds[later % 3], later);
    ASSERT_FALSE(newest.empty());
    // The game began 1800 s before the play time, which is also when its players went offline.
    EXPECT_EQ(newest.front().Period.seconds, later - 1800);
    ++newGames[newest.front().ActivityDetails.InstanceId];
    // The character played was last played as its member went offline; the others as before.
    auto expected = lastPlayedBefore[m];
    expected[member.characterIds[later % 3]] = later;
    EXPECT_EQ(lastPlayed(member.listed.membershipId), expected);
  }
  // Four players: a fireteam of three and one alone.
  std::multiset<int> sizes;
  // Only the group sizes are compared, so the order of the instance ids does not matter.
  for (const auto& [instance, players] : newGames) sizes.insert(players);
  EXPECT_EQ(sizes, (std::multiset<int>{1, 3}));
}

TEST(ClanData, ChurnChangesOneStatusEachPeriodAndAGameFollowsAnOnlineSpell) {
  // With three members and 60 s periods, member 0 has its turn at +60, member 1 at +120, member 2
  // at +180, and member 0 again at +240.
  ClanData clan({.members = 3, .churnSeconds = 60, .activitiesPerCharacter = 2}, kNow);
  const auto status = [&](std::int64_t now) {
    std::vector<std::pair<bool, std::int64_t>> statuses;
    for (const auto& member : clan.Roster(now).members) {
      statuses.emplace_back(member.listed.isOnline, member.listed.lastOnlineStatusChange.value_or(0));
    }
    return statuses;
  };
  const auto start = status(kNow);
  // One second before the first period ends, nothing may have changed.
  EXPECT_EQ(status(kNow + 59), start);
  const auto first = status(kNow + 60);
  EXPECT_NE(first[0].first, start[0].first);
  EXPECT_EQ(first[0].second, kNow + 60);
  EXPECT_EQ(first[1], start[1]);
  EXPECT_EQ(first[2], start[2]);

  // Member 0 came online at +60; its next turn (+240) takes it offline after a game from then.
  const auto fourth = status(kNow + 240);
  // The checks after this mean something only if member 0 started offline and came online at +60,
  // so the test stops here otherwise.
  ASSERT_TRUE(first[0].first);
  EXPECT_FALSE(fourth[0].first);
  EXPECT_EQ(fourth[0].second, kNow + 240);
  const replies::Clan roster = clan.Roster(kNow + 240);
  // The game may be on any of the member's three characters, so all their start times are
  // gathered. Exactly one must equal the moment the online spell began.
  std::vector<std::int64_t> periods;
  for (const auto& character : roster.members[0].characterIds) {
    for (const auto& activity : Page0(clan, character, kNow + 240))
      periods.push_back(activity.Period.seconds);
  }
  EXPECT_EQ(std::ranges::count(periods, kNow + 60), 1);
}

TEST(ClanData, NameSearchAndAMembersClans) {
  ClanData clan({.members = 4, .activitiesPerCharacter = 1}, kNow);
  // The search ignores letter case, while the answer carries the name in its own spelling.
  const auto group = Read<models::GroupResponse>(clan.GroupByName("qelmira VANGUARD", kNow)).Response.Detail;
  EXPECT_EQ(group.GroupId, 4107001);
  EXPECT_EQ(group.Name, "Qelmira Vanguard");
  EXPECT_EQ(group.ClanInfo.ClanCallsign, "QLM");
  EXPECT_EQ(group.MemberCount, 4);
  // Part of a name is no match, and the error code differs from the 622 given for an unknown group
  // id.
  const auto unknown = Read<models::GroupResponse>(clan.GroupByName("Qelmira", kNow));
  EXPECT_EQ(unknown.ErrorCode, 686);

  const std::string member = clan.Roster(kNow).members[2].listed.membershipId;
  const auto clans = Read<models::GetGroupsForMemberResponse>(clan.GroupsForMember(3, member, kNow)).Response;
  ASSERT_THAT(clans.Results, SizeIs(1));
  EXPECT_EQ(clans.Results[0].Group.GroupId, 4107001);
  EXPECT_EQ(std::to_string(clans.Results[0].Member.DestinyUserInfo.MembershipId), member);
  // The same id under another membership type finds no clan, which is an empty list and not an
  // error.
  const auto none = Read<models::GetGroupsForMemberResponse>(clan.GroupsForMember(2, member, kNow)).Response;
  EXPECT_TRUE(none.Results.empty());
}

}  // namespace
}  // namespace apidouble
