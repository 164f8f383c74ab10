#include "pkg/query/roster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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
  std::string json = R"({"players":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) json += ",";
    json += R"({"membershipType":3,"membershipId":")" + std::to_string(1000 + i) + "\"}";
  }
  return json + "]}";
}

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
    ASSERT_FALSE(decoded.has_value());
    EXPECT_THAT(decoded.error().message, HasSubstr(c.fault));
    EXPECT_EQ(decoded.error().cause, backend::Cause::Input);
  }
}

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

class RosterQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("SSL_CERT_FILE", api_.CaFile().c_str(), 1); }

  // A member with one character whose history is one short page of games at the Unix seconds
  // given; each game's instance id is its second, so members with a second in common played it
  // together.
  void ServeMember(const std::string& membershipId, const std::vector<std::int64_t>& periods) {
    const std::string characterId = membershipId + "01";
    api_.Serve(ProfilePath(membershipId), {.body = replies::Profile({{characterId, 1}})});
    api_.ServeWhen(HistoryPath(membershipId, characterId), "page", "0",
                   {.body = replies::PageAt(periods, {.referenceId = 1,
                                                      .directorActivityHash = 2,
                                                      .mode = 5,
                                                      .duration = replies::StatValue{1800, "30m"}})});
  }

  // Five members over two pages: three play, partly together; one plays nothing in the range;
  // one keeps their history private.
  void ServeClan() {
    api_.ServeWhen(kMembersPath, "currentpage", "1",
                   {.body = replies::MembersPage(
                        {Listed("101", "ash_pc", "Ashfall", 42), Listed("102", "rego_pc", "Régo", 1234),
                         Listed("103", "orin_pc", "", 0)},
                        1, true, 5)});
    api_.ServeWhen(
        kMembersPath, "currentpage", "2",
        {.body = replies::MembersPage(
             {Listed("104", "idle_pc", "Idle", 7), Listed("105", "shy_pc", "Shy", 9)}, 2, false, 5)});
    ServeMember("101", {1000, 900, 800});
    ServeMember("102", {900, 700});
    ServeMember("103", {900, 800});
    ServeMember("104", {});
    api_.Serve(ProfilePath("105"), {.body = replies::Profile({{"10501", 0}})});
    api_.Serve(HistoryPath("105", "10501"),
               {.status = replies::kPrivacyRestrictionStatus, .body = replies::PrivacyRestriction()});
  }

  static backend::DataQuery InRange() {
    backend::DataQuery dataQuery;
    dataQuery.timeRange = {backend::Milliseconds(std::chrono::seconds(0)),
                           backend::Milliseconds(std::chrono::seconds(2'000'000'000))};
    return dataQuery;
  }

  static RosterModel Clan() { return {.GroupId = kGroupId, .Players = {}, .ActivityMode = 0}; }

  static double Stat(const backend::Frame& frame, std::string_view name) {
    for (const auto& stat : frame.meta.stats) {
      if (stat.displayName == name) return stat.value;
    }
    ADD_FAILURE() << "no stat " << name;
    return -1;
  }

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
  EXPECT_THAT(std::vector(names.end() - 3, names.end()), ElementsAre("Character", "Member", "Played with"));
  EXPECT_THAT(Column<std::int64_t>(*frame, "PGCR ID"), ElementsAre(1000, 900, 900, 900, 800, 800, 700));
  EXPECT_THAT(Column<std::string>(*frame, "Member"),
              ElementsAre("Ashfall#0042", "Ashfall#0042", "Régo#1234", "orin_pc", "Ashfall#0042", "orin_pc",
                          "Régo#1234"));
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
  api_.ServeWhen(HistoryPath("102", "10201"), "page", "0", {.status = 503, .body = "busy"});
  auto frame = QueryRosterActivities(client_, Clan(), InRange());
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_THAT(Column<std::string>(*frame, "Played with"),
              ElementsAre("", "orin_pc", "Ashfall#0042", "orin_pc", "Ashfall#0042"));
  ASSERT_EQ(frame->meta.notices.size(), 1U);
  EXPECT_THAT(frame->meta.notices[0].text, HasSubstr("Régo#1234 (unable to get activity history: HTTP 503"));
  EXPECT_THAT(frame->meta.notices[0].text, HasSubstr("; Shy#0009 (history is private)"));
  EXPECT_EQ(Stat(*frame, kMembersLeftOutStat), 2);
}

TEST_F(RosterQueryTest, APlayersRosterNeedsNoMembersPage) {
  ServeClan();
  const RosterModel players{.GroupId = std::nullopt,
                            .Players = {{.MembershipType = 3, .MembershipId = "102"},
                                        {.MembershipType = 3, .MembershipId = "103"},
                                        {.MembershipType = 3, .MembershipId = "102"}},
                            .ActivityMode = 0};
  auto frame = QueryRosterActivities(client_, players, InRange());
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_THAT(Column<std::string>(*frame, "Member"), ElementsAre("102", "103", "103", "102"));
  EXPECT_THAT(Column<std::string>(*frame, "Played with"), ElementsAre("103", "102", "", ""));
  EXPECT_THAT(api_.RequestsTo(kMembersPath), IsEmpty());
  EXPECT_THAT(frame->meta.notices, IsEmpty());
}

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
  EXPECT_EQ(api_.RequestsTo(kMembersPath).size(), 2U);
}

TEST_F(RosterQueryTest, TheRowLimitHoldsOverTheWholeRoster) {
  ServeClan();
  auto frame = QueryRosterActivities(client_, Clan(), InRange(), {.rowLimit = 6});
  ASSERT_FALSE(frame.has_value());
  EXPECT_THAT(frame.error().message, HasSubstr("row limit"));
  EXPECT_TRUE(QueryRosterActivities(client_, Clan(), InRange(), {.rowLimit = 7}).has_value());
}

// Holds each exchange a while and records the most under way at once.
class OverlapTransport final : public bungieApi::Transport {
 public:
  backend::Result<bungieApi::HttpResponse> Exchange(const bungieApi::HttpRequest& request) const override {
    const int now = ++inFlight_;
    for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
    }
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
    ServeMember(id, {static_cast<std::int64_t>(5000 + i)});
  }
  api_.Serve(kMembersPath, {.body = replies::MembersPage(listed, 1, false, 40)});
  const auto overlap = std::make_shared<OverlapTransport>();
  auto frame = QueryRosterActivities(client_.WithTransport(overlap), Clan(), InRange(),
                                     {.pool = &backend::WorkerPool::Shared()});
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ(frame->fields[0].Length(), 40U);
  EXPECT_LE(overlap->Most(), static_cast<int>(kRosterRequestsInFlight));
  EXPECT_GT(overlap->Most(), 1);
}

TEST_F(RosterQueryTest, StatisticsByMemberHaveASeriesPerMemberReadInNameOrder) {
  ServeClan();
  RosterModel model = Clan();
  model.GroupBy = "member";
  backend::DataQuery dataQuery = InRange();
  dataQuery.interval = std::chrono::weeks(1);
  dataQuery.timeRange = {backend::Milliseconds(std::chrono::seconds(0)),
                         backend::Milliseconds(std::chrono::seconds(3600))};
  auto frame = QueryRosterStatistics(client_, model, dataQuery);
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  std::vector<std::string> members;
  std::vector<std::int64_t> games;
  for (const backend::Field& field : frame->fields) {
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
  EXPECT_THAT(Column<std::string>(nodes, "id"), ElementsAre("3:101", "3:102", "3:103"));
  EXPECT_THAT(Column<std::string>(nodes, "title"), ElementsAre("Ashfall#0042", "Régo#1234", "orin_pc"));
  EXPECT_THAT(Column<std::int64_t>(nodes, "mainstat"), ElementsAre(3, 2, 2));
  EXPECT_THAT(Column<double>(nodes, "secondarystat"), ElementsAre(1.5, 1.0, 1.0));
  EXPECT_EQ(nodes.meta.notices.size(), 1U);

  EXPECT_THAT(FieldNames(edges), ElementsAre("id", "source", "target", "mainstat"));
  EXPECT_THAT(Column<std::string>(edges, "source"), ElementsAre("3:101", "3:101", "3:102"));
  EXPECT_THAT(Column<std::string>(edges, "target"), ElementsAre("3:102", "3:103", "3:103"));
  EXPECT_THAT(Column<std::int64_t>(edges, "mainstat"), ElementsAre(1, 2, 1));
  EXPECT_THAT(Column<std::string>(edges, "id"), ElementsAre("3:101-3:102", "3:101-3:103", "3:102-3:103"));
}

}  // namespace
}  // namespace query
