/*
 * Drives the roster queries end to end: JSON is decoded into a model, the query runs through a
 * real client against an HTTPS double, and the resulting frames are compared with rows worked out
 * by hand. The fixture owns the double, a manual cache clock and the client; a test first serves
 * pages, then queries, then checks fields, notices and request counts. The later tests add a
 * simulated clan and a history store on a manual clock, and compare answers built from the cache
 * with uncached ones. Both clocks move only when a test advances them, so results do not depend on
 * the time of the run.
 */
#include "pkg/query/roster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend/worker_pool.h"
#include "tests/support/client.h"
#include "tests/support/frames.h"
#include "tests/support/https_double.h"
#include "tests/support/manual_clock.h"
#include "tests/support/replies.h"

namespace query {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::Column;
using testsupport::FieldNames;

// ---- The roster a query names -------------------------------------------------------------------

std::string PlayersJson(std::size_t count) {
  // Ids count up from 1000, so the players are distinct: a count of 2 gives ids 1000 and 1001 with
  // one comma between them. A count of 0 gives an empty but well-formed players array.
  std::string json = R"({"players":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) json += ",";
    json += R"({"membershipType":3,"membershipId":")" + std::to_string(1000 + i) + "\"}";
  }
  return json + "]}";
}

// Each bad document must be refused with a message that contains the fault, so a wording change in
// the decoder has to be matched here. The list of kMaxRosterPlayers + 1 players is the smallest
// one over the limit; the next test decodes exactly kMaxRosterPlayers, which pins the boundary
// from both sides.
TEST(RosterModelTest, BadRostersFailAsBadInputNamingTheFault) {
  struct Case {
    std::string json;
    std::string fault;
  };
  const std::vector<Case> cases{
      {R"({"clan":{"groupId":"41a07"}})", "groupId is not a string of digits"},
      {R"({"clan":{"groupId":""}})", "groupId is not a string of digits"},
      {R"({"players":[{"membershipType":3,"membershipId":"46x"}]})", "\"46x\" is not a string of digits"},
      {R"({"clan":{"groupId":"1"},"players":[]})", "\"players\" cannot be named beside \"clan\""},
      {PlayersJson(kMaxRosterPlayers + 1), "more than 100 players"},
      {R"({"clan":"4107001"})", "json unmarshal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = DecodeActivitiesOrRosterQuery(c.json);
    // An assertion rather than an expectation, because reading error() from a decode that
    // succeeded would be invalid. A failure here ends the whole test, not just this case, and the
    // trace names the JSON that caused it.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_THAT(decoded.error().message, HasSubstr(c.fault));
    EXPECT_EQ(decoded.error().cause, backend::Cause::Input);
  }
}

// The decoder returns a variant: a profile yields a QueryModel, while a clan or a list of players
// yields a RosterModel. GroupId is what tells the two kinds of roster apart, being set for a clan
// and empty for players.
TEST(RosterModelTest, AQueryNamesAProfileAClanOrPlayers) {
  auto single = DecodeActivitiesOrRosterQuery(R"({"profile":{"membershipType":3,"membershipId":"46"}})");
  ASSERT_TRUE(single.has_value()) << single.error().message;
  EXPECT_TRUE(std::holds_alternative<QueryModel>(*single));

  auto clan = DecodeActivitiesOrRosterQuery(R"({"clan":{"groupId":"4107001"},"activityMode":5})");
  ASSERT_TRUE(clan.has_value()) << clan.error().message;
  const auto& clanRoster = std::get<RosterModel>(*clan);
  EXPECT_EQ(clanRoster.GroupId, "4107001");
  EXPECT_EQ(clanRoster.ActivityMode, 5);

  auto players = DecodeActivitiesOrRosterQuery(PlayersJson(kMaxRosterPlayers));
  ASSERT_TRUE(players.has_value()) << players.error().message;
  const auto& listed = std::get<RosterModel>(*players);
  EXPECT_FALSE(listed.GroupId.has_value());
  EXPECT_EQ(listed.Players.size(), kMaxRosterPlayers);

  // Neither a roster nor a profile: the activities kind's own verdict.
  auto neither = DecodeActivitiesOrRosterQuery("{}");
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().message, "Query is invalid");
  // The fireteams decoder takes no single profile, although the same JSON decodes for the
  // activities kind at the top of this test.
  EXPECT_FALSE(DecodeFireteamsQuery(R"({"profile":{"membershipType":3,"membershipId":"46"}})").has_value());
}

// ---- A clan against an HTTPS double -----------------------------------------------------------------

constexpr const char* kGroupId = "4107001";
const std::string kMembersPath = std::string("/Platform/GroupV2/") + kGroupId + "/Members/";

std::string ProfilePath(const std::string& membershipId) {
  return "/Platform/Destiny2/3/Profile/" + membershipId + "/";
}
std::string HistoryPath(const std::string& membershipId, const std::string& characterId) {
  return "/Platform/Destiny2/3/Account/" + membershipId + "/Character/" + characterId + "/Stats/Activities/";
}

// Builds a clan member's card. Tests rely on how the name is chosen from it: "Ashfall" with code
// 42 shows as "Ashfall#0042", the code padded to four digits, while an empty bungieName falls back
// to displayName, as with "orin_pc".
replies::GroupMember Listed(std::string membershipId, std::string displayName, std::string bungieName,
                            int code) {
  return {.groupId = kGroupId,
          .memberType = 2,
          .membershipType = 3,
          .membershipId = std::move(membershipId),
          .displayName = std::move(displayName),
          .bungieName = std::move(bungieName),
          .bungieNameCode = code,
          .isOnline = false,
          .lastOnlineStatusChange = std::nullopt,
          .joinDate = 1600000000};
}

// Queries in these tests make real HTTPS exchanges with api_, so what they assert covers paths,
// parameters and request counts as well as the frames. Answers can be replaced within a test, by
// serving the same path again before the next query.
class RosterQueryTest : public ::testing::Test {
 protected:
  // Points TLS verification at the double's own certificate authority, without which its
  // certificate would not verify. The variable is set for the whole process, overwriting any
  // earlier value, and is not restored afterwards.
  void SetUp() override { setenv("SSL_CERT_FILE", api_.CaFile().c_str(), 1); }

  // A member with one character whose history is one short page of games at the Unix seconds
  // given; each game's instance id is its second, so members with a second in common played it
  // together. Their profile names them as the card does.
  void ServeMember(const replies::GroupMember& card, const std::vector<std::int64_t>& periods) {
    const std::string& membershipId = card.membershipId;
    // The character id is derived from the member's, so member 101 has character 10101, and tests
    // can name a history path without looking it up. The class type 1 served below is what shows
    // as "Hunter" in the Character column.
    const std::string characterId = membershipId + "01";
    api_.Serve(ProfilePath(membershipId), {.body = replies::Profile(card, {{characterId, 1}})});
    // Only page 0 is served. That is enough because the page is short, which ends the walk of that
    // character.
    api_.ServeWhen(HistoryPath(membershipId, characterId), "page", "0",
                   {.body = replies::PageAt(periods, {.referenceId = 1,
                                                      .directorActivityHash = 2,
                                                      .mode = 5,
                                                      .duration = replies::StatValue{1800, "30m"}})});
  }

  // Five members over two pages: three play, partly together; one plays nothing in the range;
  // one keeps their history private.
  void ServeClan() {
    // Members are listed in id order. The third has no bungieName, so the clan covers both ways of
    // naming a member.
    const std::vector<replies::GroupMember> cards{
        Listed("101", "ash_pc", "Ashfall", 42), Listed("102", "rego_pc", "Régo", 1234),
        Listed("103", "orin_pc", "", 0),        Listed("104", "idle_pc", "Idle", 7),
        Listed("105", "shy_pc", "Shy", 9),
    };
    // Page 1 says that more follow and page 2 that none do, so the members read depends on
    // following the paging. The last argument is the clan's total of five, not the size of the
    // page.
    api_.ServeWhen(kMembersPath, "currentpage", "1",
                   {.body = replies::MembersPage({cards[0], cards[1], cards[2]}, 1, true, 5)});
    api_.ServeWhen(kMembersPath, "currentpage", "2",
                   {.body = replies::MembersPage({cards[3], cards[4]}, 2, false, 5)});
    // Shared seconds make shared games: 900 is played by 101, 102 and 103, 800 by 101 and 103,
    // while 1000 and 700 are played alone. With one row per member and game that is 3 + 2 + 2 = 7
    // rows, the number the row limit and the privacy tests count on.
    ServeMember(cards[0], {1000, 900, 800});
    ServeMember(cards[1], {900, 700});
    ServeMember(cards[2], {900, 800});
    ServeMember(cards[3], {});
    // The fifth member's profile is readable and lists a character; only the history request is
    // refused. The refusal therefore shows up during the walk, after the member's name is known.
    api_.Serve(ProfilePath("105"), {.body = replies::Profile(cards[4], {{"10501", 0}})});
    api_.Serve(HistoryPath("105", "10501"),
               {.status = replies::kPrivacyRestrictionStatus, .body = replies::PrivacyRestriction()});
  }

  // The range runs from the epoch to two billion seconds, given in milliseconds, so the small
  // periods that ServeMember uses all lie inside it.
  static backend::DataQuery InRange() {
    backend::DataQuery dataQuery;
    dataQuery.timeRange = {backend::Milliseconds(std::chrono::seconds(0)),
                           backend::Milliseconds(std::chrono::seconds(2'000'000'000))};
    return dataQuery;
  }

  static RosterModel Clan() { return {.GroupId = kGroupId, .Players = {}, .ActivityMode = 0}; }

  // Looks a stat up by its display name. It returns a value, so it cannot use a fatal assertion; a
  // missing stat is recorded as a failure and -1 is returned, which no expected count here equals.
  static double Stat(const backend::Frame& frame, std::string_view name) {
    for (const auto& stat : frame.meta.stats) {
      if (stat.displayName == name) return stat.value;
    }
    ADD_FAILURE() << "no stat " << name;
    return -1;
  }

  // Must stay declared before client_, as must cacheClock_: members are initialised in declaration
  // order, and client_'s initialiser calls api_.Origin() and cacheClock_.Clock(). Destruction runs
  // in reverse, so the client goes before the double it talks to.
  testsupport::HttpsDouble api_;
  testsupport::ManualClock cacheClock_;
  bungieApi::BungieAPI client_{
      "key", bungieApi::ClientOptions{.apiOrigin = api_.Origin(),
                                      .transport = {},
                                      .unixNow = {},
                                      .definitions = std::make_shared<bungieApi::DefinitionCaches>(
                                          bungieApi::DefinitionCaches::Options{.now = cacheClock_.Clock()}),
                                      .characterDescriptions = {}}};
};

TEST_F(RosterQueryTest, EveryMemberCountsWithWhoTheyPlayedWith) {
  ServeClan();
  auto frame = QueryRosterActivities(client_, Clan(), InRange(), {.pool = &backend::WorkerPool::Shared()});
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  const auto names = FieldNames(*frame);
  ASSERT_GE(names.size(), 3U);
  // Only the last three columns are compared, so columns may be added or reordered before them
  // without touching this test.
  EXPECT_THAT(std::vector(names.end() - 3, names.end()), ElementsAre("Character", "Member", "Played with"));
  // Rows run from the newest game to the oldest, and a game has one row for each member who played
  // it, which is why 900 appears three times and 800 twice. The Member and Played with columns
  // below line up with these ids row by row.
  EXPECT_THAT(Column<std::int64_t>(*frame, "PGCR ID"), ElementsAre(1000, 900, 900, 900, 800, 800, 700));
  EXPECT_THAT(Column<std::string>(*frame, "Member"),
              ElementsAre("Ashfall#0042", "Ashfall#0042", "Régo#1234", "orin_pc", "Ashfall#0042", "orin_pc",
                          "Régo#1234"));
  // Each row lists the other members in that game and leaves out the row's own. A game played
  // alone gives an empty string, as in the first and last rows.
  EXPECT_THAT(Column<std::string>(*frame, "Played with"),
              ElementsAre("", "Régo#1234, orin_pc", "Ashfall#0042, orin_pc", "Ashfall#0042, Régo#1234",
                          "orin_pc", "Ashfall#0042", ""));
  EXPECT_THAT(Column<std::string>(*frame, "Character"),
              ElementsAre("Hunter", "Hunter", "Hunter", "Hunter", "Hunter", "Hunter", "Hunter"));

  // The private member is left out, named once in a warning.
  ASSERT_EQ(frame->meta.notices.size(), 1U);
  EXPECT_EQ(frame->meta.notices[0].severity, "warning");
  EXPECT_EQ(frame->meta.notices[0].text, "Members left out: Shy#0009 (history is private)");
  EXPECT_EQ(Stat(*frame, kMembersLeftOutStat), 1);
  EXPECT_THAT(frame->meta.Json(),
              HasSubstr(R"("notices":[{"severity":"warning","text":"Members left out: Shy#0009)"));
}

TEST_F(RosterQueryTest, AMemberWhoseWalkFailsIsLeftOutWithTheReason) {
  ServeClan();
  // Replaces the first history page that ServeClan gave member 102, so the order of these two
  // steps matters. The failure must cost that member only, not the query.
  api_.ServeWhen(HistoryPath("102", "10201"), "page", "0", {.status = 503, .body = "busy"});
  auto frame = QueryRosterActivities(client_, Clan(), InRange());
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  // Five rows remain: games 1000, 900 and 800 of 101, and 900 and 800 of 103. The member left out
  // is missing from the partners' lists too, so for game 900 Ashfall played with orin_pc alone.
  EXPECT_THAT(Column<std::string>(*frame, "Played with"),
              ElementsAre("", "orin_pc", "Ashfall#0042", "orin_pc", "Ashfall#0042"));
  ASSERT_EQ(frame->meta.notices.size(), 1U);
  EXPECT_THAT(frame->meta.notices[0].text, HasSubstr("Régo#1234 (unable to get activity history: HTTP 503"));
  // One notice covers both members, joined by a semicolon, each with their own reason in brackets.
  // The stat counts members rather than notices, hence 2 beside a single notice.
  EXPECT_THAT(frame->meta.notices[0].text, HasSubstr("; Shy#0009 (history is private)"));
  EXPECT_EQ(Stat(*frame, kMembersLeftOutStat), 2);
}

TEST_F(RosterQueryTest, APrivateMemberCostsOneHistoryRequestWhateverTheirCharacters) {
  ServeClan();
  // Replaces the one-character profile from ServeClan with three characters, each with a history
  // that is refused. One refusal has to settle the member, so the other characters need not be
  // asked.
  api_.Serve(ProfilePath("105"), {.body = replies::Profile(Listed("105", "shy_pc", "Shy", 9),
                                                           {{"10501", 0}, {"10502", 1}, {"10503", 2}})});
  for (const char* character : {"10501", "10502", "10503"}) {
    api_.Serve(HistoryPath("105", character),
               {.status = replies::kPrivacyRestrictionStatus, .body = replies::PrivacyRestriction()});
  }
  auto frame = QueryRosterActivities(client_, Clan(), InRange(), {.pool = &backend::WorkerPool::Shared()});
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  // Requests are summed over the three paths because the test does not care which character is
  // asked first, only that the total is one.
  std::size_t asked = 0;
  for (const char* character : {"10501", "10502", "10503"})
    asked += api_.RequestsTo(HistoryPath("105", character)).size();
  EXPECT_EQ(asked, 1U);
  ASSERT_EQ(frame->meta.notices.size(), 1U);
  EXPECT_EQ(frame->meta.notices[0].text, "Members left out: Shy#0009 (history is private)");
  EXPECT_EQ(Column<std::int64_t>(*frame, "PGCR ID").size(), 7U);
}

TEST_F(RosterQueryTest, APlayersRosterIsNamedByTheProfilesWithoutAMembersPage) {
  ServeClan();
  // A profile that names nobody leaves the player their membership id.
  api_.Serve(ProfilePath("106"), {.body = replies::Profile({{"10601", 1}})});
  api_.ServeWhen(HistoryPath("106", "10601"), "page", "0", {.body = replies::PageAt({900, 600})});
  // Player 102 is listed twice on purpose: their rows and their profile request must appear once.
  // Player 105 is private, which shows that names for the notice come from the profile when there
  // is no members page to give them.
  RosterModel players{.GroupId = std::nullopt,
                      .Players = {{.MembershipType = 3, .MembershipId = "102"},
                                  {.MembershipType = 3, .MembershipId = "103"},
                                  {.MembershipType = 3, .MembershipId = "102"},
                                  {.MembershipType = 3, .MembershipId = "106"},
                                  {.MembershipType = 3, .MembershipId = "105"}},
                      .ActivityMode = 0};
  auto frame = QueryRosterActivities(client_, players, InRange(), {.pool = &backend::WorkerPool::Shared()});
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  // Games are 900 for three players, then 800, 700 and 600 for one each. Within game 900 the rows
  // keep the roster's order, 102, 103, 106, whereas the names in Played with are sorted, so "106"
  // comes before "orin_pc".
  EXPECT_THAT(Column<std::string>(*frame, "Member"),
              ElementsAre("Régo#1234", "orin_pc", "106", "orin_pc", "Régo#1234", "106"));
  EXPECT_THAT(Column<std::string>(*frame, "Played with"),
              ElementsAre("106, orin_pc", "106, Régo#1234", "Régo#1234, orin_pc", "", "", ""));
  EXPECT_THAT(api_.RequestsTo(kMembersPath), IsEmpty());
  // Both components in one request.
  const auto asked = api_.RequestsTo(ProfilePath("102"));
  // One request although the player is named twice in the roster.
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_THAT(asked[0].Values("components"), ElementsAre("100", "200"));
  ASSERT_EQ(frame->meta.notices.size(), 1U);
  EXPECT_EQ(frame->meta.notices[0].text, "Members left out: Shy#0009 (history is private)");

  // The series of a players roster by member carry the same names.
  players.GroupBy = "member";
  backend::DataQuery dataQuery = InRange();
  dataQuery.interval = std::chrono::weeks(1);
  // Replaces the wide range from InRange with one hour, which still holds the games at 600 to 900
  // seconds. The range is far shorter than the weekly interval.
  dataQuery.timeRange = {backend::Milliseconds(std::chrono::seconds(0)),
                         backend::Milliseconds(std::chrono::seconds(3600))};
  auto statistics = QueryRosterStatistics(client_, players, dataQuery);
  ASSERT_TRUE(statistics.has_value()) << statistics.error().message;
  std::vector<std::string> labels;
  for (const backend::Field& field : statistics->fields) {
    if (field.name == "Games") labels.push_back(field.labels.at("member"));
  }
  // Order is by the bytes of the name: digits, then upper case, then lower case. That puts "106"
  // first and "orin_pc" last.
  EXPECT_THAT(labels, ElementsAre("106", "Régo#1234", "orin_pc"));
}

// Runs the same query against one path whose answer is replaced between calls. A member's failure
// is only a notice, but without the members page there is no roster, so an error there has to fail
// the whole query.
TEST_F(RosterQueryTest, TheMembersPagesDecideWhetherTheQueryStands) {
  // No such clan: the envelope's message.
  api_.Serve(kMembersPath, {.body = replies::GroupNotFound()});
  auto missing = QueryRosterActivities(client_, Clan(), InRange());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("GroupNotFound: "));

  api_.Serve(kMembersPath, {.body = replies::ClanNotFound()});
  missing = QueryRosterActivities(client_, Clan(), InRange());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, ::testing::StartsWith("ClanNotFound: "));

  // A failing members page fails the query.
  api_.Serve(kMembersPath, {.status = 503, .body = "down"});
  auto failed = QueryRosterActivities(client_, Clan(), InRange());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, HasSubstr("unable to get clan members"));

  // No members: an empty frame with the roster's columns.
  api_.Serve(kMembersPath, {.body = replies::MembersPage({}, 1, false, 0)});
  auto empty = QueryRosterActivities(client_, Clan(), InRange());
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  // An empty clan still gets the full set of columns, each of length zero, so a reader of the
  // frame finds the same fields whether or not there are rows.
  EXPECT_EQ(FieldNames(*empty).back(), "Played with");
  EXPECT_EQ(empty->fields[0].Length(), 0U);
}

TEST_F(RosterQueryTest, AMembersPageThatRepeatsEndsTheRoster) {
  // Every page says more follow and lists the same members.
  api_.Serve(kMembersPath,
             {.body = replies::MembersPage({Listed("101", "ash_pc", "Ashfall", 42)}, 1, true, 1)});
  const backend::CancelSource call = testsupport::LookupCall();
  auto members = ReadClanMembers(client_, call.context(), kGroupId);
  ASSERT_TRUE(members.has_value()) << members.error().message;
  ASSERT_EQ(members->size(), 1U);
  EXPECT_EQ((*members)[0].name, "Ashfall#0042");
  // The first page adds member 101. The second adds nobody new, and that ends the reading although
  // it claims that more follow; without such a stop the loop would have no end here.
  EXPECT_EQ(api_.RequestsTo(kMembersPath).size(), 2U);
}

TEST_F(RosterQueryTest, TheRowLimitHoldsOverTheWholeRoster) {
  ServeClan();
  // The clan gives seven rows and no member has more than three, so a limit of 6 can be exceeded
  // only by the sum over the roster. A limit of 7 passes, so the limit itself is still allowed.
  auto frame = QueryRosterActivities(client_, Clan(), InRange(), {.rowLimit = 6});
  ASSERT_FALSE(frame.has_value());
  EXPECT_THAT(frame.error().message, HasSubstr("row limit"));
  EXPECT_TRUE(QueryRosterActivities(client_, Clan(), InRange(), {.rowLimit = 7}).has_value());
}

// Holds each exchange a while and records the most under way at once.
class OverlapTransport final : public bungieApi::Transport {
 public:
  // Called from several threads at once and const in the interface, hence the mutable atomics. The
  // count goes up before the wait and down after the real exchange, so both the wait and the
  // exchange count as under way.
  backend::Result<bungieApi::HttpResponse> Exchange(const bungieApi::HttpRequest& request) const override {
    const int now = ++inFlight_;
    // Raises the maximum without a lock. When the exchange fails, seen is reloaded with the
    // current value and the test is repeated: with now at 5 and seen at 3, another thread storing
    // 6 makes seen 6 and the loop ends without lowering it.
    for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
    }
    // Local answers come so fast that requests might hardly overlap. The pause makes them pile up,
    // so that the caller's check for more than one in flight is meaningful.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto reply = inner_->Exchange(request);
    --inFlight_;
    return reply;
  }
  int Most() const { return most_.load(); }

 private:
  std::shared_ptr<const bungieApi::Transport> inner_ = bungieApi::ProcessHttpClient();
  mutable std::atomic<int> inFlight_{0};
  mutable std::atomic<int> most_{0};
};

TEST_F(RosterQueryTest, ARosterKeepsAtMostTenRequestsInFlight) {
  std::vector<replies::GroupMember> listed;
  for (int i = 0; i < 40; ++i) {
    const std::string id = std::to_string(200 + i);
    listed.push_back(Listed(id, "p" + id, "", 0));
    // Each member plays at a second of their own, 5000 to 5039, so no game is shared and forty
    // members give exactly forty rows.
    ServeMember(listed.back(), {static_cast<std::int64_t>(5000 + i)});
  }
  api_.Serve(kMembersPath, {.body = replies::MembersPage(listed, 1, false, 40)});
  // The client gets a shared pointer to the transport, and the test keeps another to read the
  // maximum once the query has returned.
  const auto overlap = std::make_shared<OverlapTransport>();
  auto frame = QueryRosterActivities(client_.WithTransport(overlap), Clan(), InRange(),
                                     {.pool = &backend::WorkerPool::Shared()});
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ(frame->fields[0].Length(), 40U);
  // Two bounds are needed. The upper one is the limit under test, and the lower one shows that
  // requests really ran side by side, since a strictly serial walk would pass the first check as
  // well.
  EXPECT_LE(overlap->Most(), static_cast<int>(kRosterRequestsInFlight));
  EXPECT_GT(overlap->Most(), 1);
}

TEST_F(RosterQueryTest, StatisticsByMemberHaveASeriesPerMemberReadInNameOrder) {
  ServeClan();
  RosterModel model = Clan();
  model.GroupBy = "member";
  backend::DataQuery dataQuery = InRange();
  dataQuery.interval = std::chrono::weeks(1);
  // All the games, at 700 to 1000 seconds, fall into this single hour, so the first value of each
  // series holds that member's whole count.
  dataQuery.timeRange = {backend::Milliseconds(std::chrono::seconds(0)),
                         backend::Milliseconds(std::chrono::seconds(3600))};
  auto frame = QueryRosterStatistics(client_, model, dataQuery);
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  std::vector<std::string> members;
  std::vector<std::int64_t> games;
  for (const backend::Field& field : frame->fields) {
    // The frame holds several fields for each member. Only the game counts are read, and their
    // label tells whose series it is.
    if (field.name != "Games") continue;
    members.push_back(field.labels.at("member"));
    games.push_back(std::get<std::vector<std::int64_t>>(field.values).at(0));
  }
  // The idle member has a series of nothing; the private one none, and is named in the notice.
  EXPECT_THAT(members, ElementsAre("Ashfall#0042", "Idle#0007", "Régo#1234", "orin_pc"));
  EXPECT_THAT(games, ElementsAre(3, 0, 2, 2));
  ASSERT_EQ(frame->meta.notices.size(), 1U);
  EXPECT_EQ(frame->meta.notices[0].text, "Members left out: Shy#0009 (history is private)");
  EXPECT_EQ(Stat(*frame, kMembersLeftOutStat), 1);
}

// ---- Fireteams ---------------------------------------------------------------------------------------

TEST_F(RosterQueryTest, FireteamsAreTheNodeGraphOfWhoPlayedWithWhom) {
  ServeClan();
  auto frames = QueryFireteams(client_, Clan(), InRange());
  ASSERT_TRUE(frames.has_value()) << frames.error().message;
  ASSERT_EQ(frames->size(), 2U);
  const backend::Frame& nodes = (*frames)[0];
  const backend::Frame& edges = (*frames)[1];
  EXPECT_EQ(nodes.name, "nodes");
  EXPECT_EQ(edges.name, "edges");
  EXPECT_EQ(nodes.meta.preferredVisualisationType, "nodeGraph");
  EXPECT_THAT(edges.meta.Json(), HasSubstr(R"("preferredVisualisationType":"nodeGraph")"));

  // The idle and the private member do not appear.
  EXPECT_THAT(FieldNames(nodes), ElementsAre("id", "title", "mainstat", "secondarystat"));
  // A node's id joins membership type and membership id, as in "3:101", and the edges refer to
  // nodes by the same string.
  EXPECT_THAT(Column<std::string>(nodes, "id"), ElementsAre("3:101", "3:102", "3:103"));
  EXPECT_THAT(Column<std::string>(nodes, "title"), ElementsAre("Ashfall#0042", "Régo#1234", "orin_pc"));
  EXPECT_THAT(Column<std::int64_t>(nodes, "mainstat"), ElementsAre(3, 2, 2));
  // Hours played: each game lasts 1800 seconds, so three games make 1.5 hours and two make 1.0.
  EXPECT_THAT(Column<double>(nodes, "secondarystat"), ElementsAre(1.5, 1.0, 1.0));
  EXPECT_EQ(nodes.meta.notices.size(), 1U);

  EXPECT_THAT(FieldNames(edges), ElementsAre("id", "source", "target", "mainstat"));
  EXPECT_THAT(Column<std::string>(edges, "source"), ElementsAre("3:101", "3:101", "3:102"));
  EXPECT_THAT(Column<std::string>(edges, "target"), ElementsAre("3:102", "3:103", "3:103"));
  // The weight is the number of games the pair shared: 101 and 102 only 900, 101 and 103 both 900
  // and 800, 102 and 103 only 900. Each pair appears once, with the lower id as source.
  EXPECT_THAT(Column<std::int64_t>(edges, "mainstat"), ElementsAre(1, 2, 1));
  EXPECT_THAT(Column<std::string>(edges, "id"), ElementsAre("3:101-3:102", "3:101-3:103", "3:102-3:103"));
}

// ---- Refreshes that ask only for what changed ---------------------------------------------------

// A clan whose members play between refreshes and whose members pages tell the truth about it: a
// member is online while they play, their status time is when they last came or went, and a game
// reaches the history pages up to the indexing lag after it ended.
class PlayingClan {
 public:
  // Period is the start of the game, and visibleAt is the time from which Serve lists it in the
  // history. Members who played together hold copies with the same instance, which is how a query
  // sees that they met.
  struct Game {
    std::int64_t period = 0;
    std::int64_t visibleAt = 0;
    std::int64_t instance = 0;
  };
  struct Member {
    std::string id;
    std::vector<std::vector<Game>> characters;  // unordered
    std::vector<std::int64_t> lastPlayed;       // per character: the profile's dateLastPlayed
    bool privateHistory = false;
    bool online = false;
    std::int64_t statusChanged = 0;
    std::int64_t sessionStart = 0;
  };

  // Draws three to seven members with one to three characters each. Earlier games lie 4 to 40 days
  // back while the last status change is at most 3 days old, so no game is newer than its player's
  // status. The generator is kept by reference and must outlive the clan.
  PlayingClan(std::mt19937& random, std::int64_t now) : random_(random) {
    for (std::int64_t m = 0, count = Between(3, 7); m < count; ++m) {
      const auto characters = static_cast<std::size_t>(Between(1, 3));
      // Members of a braced initialiser are evaluated from left to right, so the random draws
      // happen in a fixed order and a given seed repeats the same clan. Last played starts at 41
      // days ago, older than any game drawn below, and is then raised to the newest one.
      Member member{.id = std::to_string(500 + m),
                    .characters = std::vector<std::vector<Game>>(characters),
                    .lastPlayed = std::vector<std::int64_t>(characters, now - 86400 * 41),
                    .privateHistory = Between(0, 5) == 0,
                    .online = false,
                    .statusChanged = now - Between(3600, 86400 * 3),
                    .sessionStart = 0};
      for (std::size_t c = 0; c < characters; ++c) {
        for (std::int64_t g = Between(0, 4); g > 0; --g) {
          const std::int64_t period = now - Between(86400 * 4, 86400 * 40);
          member.characters[c].push_back(
              {.period = period, .visibleAt = period, .instance = nextInstance_++});
          member.lastPlayed[c] = std::max(member.lastPlayed[c], period);
        }
      }
      members_.push_back(std::move(member));
    }
  }

  // Both ends are included, and low must not exceed high. Callers that pick an index therefore
  // pass the size less one.
  std::int64_t Between(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
  }

  // What the members do from `before` until `now`: some come online, play, and some of those
  // go; two members on at once sometimes play a game together.
  void PlayUntil(std::int64_t before, std::int64_t now) {
    std::vector<std::size_t> playing;
    for (std::size_t m = 0; m < members_.size(); ++m) {
      Member& member = members_[m];
      const std::int64_t roll = Between(0, 9);
      if (!member.online && roll < 2) {
        member.online = true;
        // Starts one second after `before`, so the change is later than the time of the previous
        // step. This needs now to be greater than before, which holds because the caller moves the
        // clock by at least 30 seconds each step.
        member.statusChanged = Between(before + 1, now);
        member.sessionStart = member.statusChanged;
      }
      if (!member.online) continue;
      const std::int64_t from = std::max(member.sessionStart, before);
      const std::int64_t until = roll < 6 ? Between(from, now) : now;  // when they go, or now
      // Two times in three a game is played, provided that more than 60 seconds are left. That
      // margin keeps the range for the start non-empty and makes the game last at least a minute.
      if (Between(0, 2) > 0 && until - from > 60) {
        Play(member, Between(from, until - 60), until);
        playing.push_back(m);
      } else {
        // On a character without finishing a game: it counts as played all the same.
        LastPlayed(
            member,
            static_cast<std::size_t>(Between(0, static_cast<std::int64_t>(member.characters.size()) - 1)),
            until);
      }
      if (roll < 6) {
        member.online = false;
        member.statusChanged = until;
      }
    }
    if (playing.size() >= 2 && Between(0, 1) == 1) {
      // Both were on from their session's start until at least `before`.
      Member& first = members_[playing[0]];
      Member& second = members_[playing[1]];
      // A shared game begins when the later of the two sessions does, but not before this step's
      // own start, and lasts 30 seconds.
      const std::int64_t period = std::max({first.sessionStart, second.sessionStart, before});
      const std::int64_t ended = period + 30;
      if (ended <= std::min(first.statusChanged >= period ? first.statusChanged : now, now) &&
          ended <= std::min(second.statusChanged >= period ? second.statusChanged : now, now)) {
        // One Game value is pushed to both members, so they agree on instance, period and the
        // moment it becomes visible. Drawing the lag separately could show the game for one member
        // and not yet for the other.
        const Game game{.period = period,
                        .visibleAt = ended + Between(0, kIndexingLagSeconds),
                        .instance = nextInstance_++};
        first.characters[0].push_back(game);
        second.characters[0].push_back(game);
        LastPlayed(first, 0, ended);
        LastPlayed(second, 0, ended);
      }
    }
  }

  // Serves the clan as it stands at `now`.
  void Serve(testsupport::HttpsDouble& api, std::int64_t now) const {
    // Rebuilds every answer from the current state and replaces what was served before. It changes
    // nothing in the clan, so it can be called again for a later time.
    std::vector<replies::GroupMember> listed;
    for (const Member& member : members_) {
      replies::GroupMember card = Listed(member.id, "p" + member.id, "", 0);
      card.isOnline = member.online;
      card.lastOnlineStatusChange = member.statusChanged;
      listed.push_back(card);
      std::vector<replies::Character> profile;
      for (std::size_t c = 0; c < member.characters.size(); ++c) {
        profile.push_back({.id = member.id + std::to_string(c),
                           .classType = static_cast<int>(c),
                           .extraMembers = {},
                           .lastPlayed = member.lastPlayed[c]});
        const std::string path = HistoryPath(member.id, profile.back().id);
        if (member.privateHistory) {
          api.Serve(path,
                    {.status = replies::kPrivacyRestrictionStatus, .body = replies::PrivacyRestriction()});
          // Skips only the history of this character. The character is already in the profile, so
          // a private member still looks like one who has characters.
          continue;
        }
        std::vector<Game> visible;
        for (const Game& game : member.characters[c]) {
          // A game that has ended but is not indexed yet is held back until its time comes. That
          // delay is why a refresh has to look again at characters played shortly before the last
          // walk.
          if (game.visibleAt <= now) visible.push_back(game);
        }
        // Newest first, the order of a history page. Members keep their games unordered because
        // the shared ones are appended after the others.
        std::ranges::sort(visible, std::ranges::greater{}, &Game::period);
        std::vector<replies::Activity> page;
        for (const Game& game : visible) {
          page.push_back({.period = replies::Rfc3339(game.period),
                          .referenceId = 1,
                          .directorActivityHash = 2,
                          .instanceId = game.instance,
                          .mode = 5,
                          .modes = {5},
                          .duration = replies::StatValue{600, "10m"}});
        }
        api.Serve(path, {.body = replies::Page(page)});
      }
      // Served after the loop over the characters, because that loop fills the list the profile
      // contains.
      api.Serve(ProfilePath(member.id), {.body = replies::Profile(card, profile)});
    }
    api.Serve(kMembersPath,
              {.body = replies::MembersPage(listed, 1, false, static_cast<int>(listed.size()))});
  }

  // After this, a refresh needs only the members page.
  void EveryoneGoes(std::int64_t now) {
    for (Member& member : members_) {
      if (!member.online) continue;
      member.online = false;
      member.statusChanged = now;
    }
  }

 private:
  // A game ends by the time its character was last played, and reaches the history pages up to
  // the indexing lag after it ended.
  void Play(Member& member, std::int64_t period, std::int64_t ended) {
    const auto c =
        static_cast<std::size_t>(Between(0, static_cast<std::int64_t>(member.characters.size()) - 1));
    member.characters[c].push_back({.period = period,
                                    .visibleAt = ended + Between(0, kIndexingLagSeconds),
                                    .instance = nextInstance_++});
    LastPlayed(member, c, ended);
  }
  static void LastPlayed(Member& member, std::size_t character, std::int64_t at) {
    // Only ever moves forward, so noting an earlier time after a later one does no harm.
    member.lastPlayed[character] = std::max(member.lastPlayed[character], at);
  }

  // The same generator feeds the test's own draws through Between. Adding or removing a draw
  // anywhere therefore changes everything that follows it in the round.
  std::mt19937& random_;
  std::vector<Member> members_;
  std::int64_t nextInstance_ = 1;
};

// A data source's history cache and record of walks on a manual clock, its Unix time `start`
// when made.
struct ManualSource {
  // The manual clock starts at 1000 steady seconds, so subtracting 1000 makes unixNow() return
  // start at first, and start + 1800 after an advance of 30 minutes. The lambda captures a copy of
  // the clock and relies on that copy moving when the member is advanced.
  explicit ManualSource(std::int64_t start)
      : unixNow([clock = clock, start] {
          return start - 1000 + clock.Clock()().time_since_epoch() / std::chrono::seconds(1);
        }),
        cache(std::make_shared<HistoryStore>(HistoryStoreOptions{.maxBytes = kDefaultHeldBytes,
                                                                 .maxAge = std::chrono::hours(24),
                                                                 .now = clock.Clock(),
                                                                 .reportsMetrics = false,
                                                                 .disk = nullptr,
                                                                 .wallNow = {}})),
        walks(unixNow) {}
  testsupport::ManualClock clock;  // steady seconds from 1000
  // Has to follow clock and precede walks, because each is initialised from the ones before it.
  // The structured bindings in the tests also depend on this order of the four members.
  std::function<std::int64_t()> unixNow;
  HistoryCache cache;
  RosterWalks walks;
};

// The fields of an answer, without its meta: what a cached and an uncached answer agree on.
std::string Contents(backend::Frame frame) {
  // The frame is taken by value, so the caller's meta stays intact for later checks. Meta has to
  // go because its stats, such as the count of upstream requests, differ between a cached and an
  // uncached answer.
  frame.meta = {};
  return testsupport::FrameJson(frame);
}

TEST_F(RosterQueryTest, ARefreshWalksOnlyTheCharactersPlayedSinceTheLastWalkBeganLessTheIndexingLag) {
  constexpr std::int64_t kStart = 1'700'000'000;
  ManualSource source(kStart);
  auto& [clock, unixNow, cache, walks] = source;
  // The same store and the same record of walks are passed to each cached query in this test. They
  // are what one refresh knows about the refreshes before it.
  const QueryOptions cached{.history = &cache, .pool = &backend::WorkerPool::Shared(), .rosterWalks = &walks};
  backend::DataQuery dataQuery;
  // Reaches a day past the start, so games played after the clock is advanced are still inside the
  // range.
  dataQuery.timeRange = {backend::Milliseconds(std::chrono::seconds(kStart - 7 * 86400)),
                         backend::Milliseconds(std::chrono::seconds(kStart + 86400))};

  // Three characters: one last played long before the walk, one just before it (a game it
  // played then may not be indexed yet), one that plays after it.
  replies::GroupMember card = Listed("101", "ash_pc", "Ashfall", 42);
  // Serves the whole state of the member in one go. The card is captured by reference and keeps
  // the new status time, which the last part of the test builds on.
  const auto serve = [&](std::int64_t statusChanged, std::int64_t thirdPlayed,
                         const std::vector<std::int64_t>& second, const std::vector<std::int64_t>& third) {
    card.lastOnlineStatusChange = statusChanged;
    api_.Serve(kMembersPath, {.body = replies::MembersPage({card}, 1, false, 1)});
    api_.Serve(ProfilePath("101"),
               {.body = replies::Profile(card, {{.id = "1", .lastPlayed = kStart - 7200},
                                                {.id = "2", .lastPlayed = kStart - 600},
                                                {.id = "3", .lastPlayed = thirdPlayed}})});
    api_.Serve(HistoryPath("101", "1"), {.body = replies::PageAt({kStart - 8000})});
    api_.Serve(HistoryPath("101", "2"), {.body = replies::PageAt(second)});
    api_.Serve(HistoryPath("101", "3"), {.body = replies::PageAt(third)});
  };
  // The counts are totals since the test began, not per refresh, so each expectation has to be
  // read against the one before it.
  const auto pagesAsked = [&] {
    std::vector<std::size_t> asked;
    for (const char* character : {"1", "2", "3"})
      asked.push_back(api_.RequestsTo(HistoryPath("101", character)).size());
    return asked;
  };

  serve(kStart - 3600, kStart - 86400, {kStart - 9000}, {kStart - 90000});
  auto first = QueryRosterActivities(client_, Clan(), dataQuery, cached);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_THAT(pagesAsked(), ElementsAre(1, 1, 1));

  // Half an hour on: the second character's game from before the walk is indexed now, and the
  // third has played.
  clock.Advance(std::chrono::minutes(30));
  serve(unixNow() - 60, unixNow() - 60, {kStart - 900, kStart - 9000}, {unixNow() - 700, kStart - 90000});
  auto refreshed = QueryRosterActivities(client_, Clan(), dataQuery, cached);
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
  // The walk began at kStart. Character 1 was last played 7200 seconds before that and is left
  // alone; character 2, at 600 seconds before, falls within the indexing lag and is walked again;
  // character 3 has played since.
  EXPECT_THAT(pagesAsked(), ElementsAre(1, 2, 2));
  auto uncached = QueryRosterActivities(client_, Clan(), dataQuery, {.pool = &backend::WorkerPool::Shared()});
  ASSERT_TRUE(uncached.has_value()) << uncached.error().message;
  EXPECT_EQ(Contents(*refreshed), Contents(*uncached));
  // One game for the first character and two for each of the others. The game at kStart - 900 is
  // the one that would be missing if only play after the walk counted.
  EXPECT_EQ(Column<std::int64_t>(*refreshed, "PGCR ID").size(), 5U);

  // A profile that does not say when a character was last played has it walked.
  clock.Advance(std::chrono::minutes(30));
  card.lastOnlineStatusChange = unixNow() - 60;
  api_.Serve(kMembersPath, {.body = replies::MembersPage({card}, 1, false, 1)});
  api_.Serve(
      ProfilePath("101"),
      {.body = replies::Profile(
           card, {{.id = "1"}, {.id = "2", .lastPlayed = kStart - 600}, {.id = "3", .lastPlayed = kStart}})});
  ASSERT_TRUE(QueryRosterActivities(client_, Clan(), dataQuery, cached).has_value());
  // The uncached walk had brought the totals to 2, 3 and 3. This refresh adds one request for the
  // first character, whose profile gives no time, and none for the other two, last played well
  // before the walk at kStart + 1800.
  EXPECT_THAT(pagesAsked(), ElementsAre(3, 3, 3)) << "the uncached walk asked each once";
}

TEST_F(RosterQueryTest, EveryRefreshFromTheCacheEqualsAnUncachedWalkWhileTheStatusesTellTheTruth) {
  constexpr std::int64_t kStart = 1'700'000'000;
  std::size_t cachedRequests = 0;
  std::size_t uncachedRequests = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Fixed seeds, 11 to 14, so a failing round and step can be run again with the same draws.
    std::mt19937 random(static_cast<unsigned>(round) + 11);
    // Each round starts with an empty store and an empty record of walks. The double is shared
    // between rounds, but the members page served at each step lists only the present clan.
    ManualSource source(kStart);
    auto& [clock, unixNow, cache, walks] = source;
    PlayingClan clan(random, unixNow());
    for (int step = 0; step < 14; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::int64_t before = unixNow();
      const std::int64_t roll = clan.Between(0, 9);
      // One step in ten jumps 25 hours, past the store's maximum age of 24, so entries that have
      // grown too old are covered too. The other steps take from 30 seconds to 40 minutes, on
      // either side of short waits such as the indexing lag.
      clock.Advance(std::chrono::seconds(roll == 0 ? 25 * 3600 : clan.Between(30, 40 * 60)));
      const std::int64_t now = unixNow();
      // Nobody plays in the last step, so the statuses stay as the refresh of step 12 saw them.
      if (step != 13) clan.PlayUntil(before, now);
      if (step == 12) {
        clan.EveryoneGoes(now);
        // Moves the clock after `now` was taken, so the lines below ask unixNow() again instead of
        // using that value.
        clock.Advance(std::chrono::seconds(kIndexingLagSeconds + 60));  // and everything is indexed
      }
      clan.Serve(api_, unixNow());
      backend::DataQuery dataQuery;
      // Spans shorter and longer than the 40 days the first histories go back, so a refresh may
      // need more, or less, of a history than the one before it asked for.
      const std::int64_t days = std::array{1, 7, 45}[static_cast<std::size_t>(clan.Between(0, 2))];
      // One time in four the range ends up to five days in the past, where the newest games must
      // be left out even if the store holds them.
      const std::int64_t to = unixNow() - (clan.Between(0, 3) == 0 ? clan.Between(0, 86400 * 5) : 0);
      dataQuery.timeRange = {backend::Milliseconds(std::chrono::seconds(to - (days * 86400))),
                             backend::Milliseconds(std::chrono::seconds(to))};

      // Runs without a store or a record of walks, so it can neither profit from the cache nor
      // fill it. The clock stands still between the two queries, and both see the same served
      // pages.
      auto uncached =
          QueryRosterActivities(client_, Clan(), dataQuery, {.pool = &backend::WorkerPool::Shared()});
      ASSERT_TRUE(uncached.has_value()) << uncached.error().message;
      auto cached = QueryRosterActivities(
          client_, Clan(), dataQuery,
          {.history = &cache, .pool = &backend::WorkerPool::Shared(), .rosterWalks = &walks});
      ASSERT_TRUE(cached.has_value()) << cached.error().message;
      EXPECT_EQ(Contents(*cached), Contents(*uncached));
      // Notices are compared separately because Contents drops the meta. They must match too: a
      // member left out by one answer has to be left out by the other, for the same reason.
      const auto texts = [](const backend::Frame& frame) {
        std::vector<std::string> out;
        for (const auto& notice : frame.meta.notices) out.push_back(notice.severity + ": " + notice.text);
        return out;
      };
      EXPECT_EQ(texts(*cached), texts(*uncached));
      cachedRequests += static_cast<std::size_t>(Stat(*cached, kUpstreamRequestsStat));
      uncachedRequests += static_cast<std::size_t>(Stat(*uncached, kUpstreamRequestsStat));

      if (step == 13) {
        // Nobody has been on since the last refresh walked everyone it had to: the members page alone.
        EXPECT_EQ(Stat(*cached, kUpstreamRequestsStat), 1) << "with the manifest's requests, if any";
      }
    }
  }
  // The cache answered a good part of the refreshes.
  EXPECT_LT(cachedRequests * 3, uncachedRequests * 2);
}

}  // namespace
}  // namespace query
