/*
 * Checks the activity history query in three stages: decoding the JSON model, building the
 * response frame from activities and names, and running whole queries against a local HTTPS
 * server. The first two stages work on values in memory, with a table of names standing in for the
 * definitions. The last goes through a real client, so it judges a query both by its frame and by
 * how many requests reached each path. Its fixture gives each test its own server, client and
 * definition caches; the caches run on a clock moved by hand, so back-off is tested without
 * waiting. Replies must be registered before the query that needs them.
 */
#include "pkg/query/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/worker_pool.h"
#include "pkg/query/page_flights.h"
#include "tests/support/frames.h"
#include "tests/support/https_double.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/replies.h"
#include "tests/support/response_rows.h"

namespace query {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::Column;
using testsupport::FieldNames;
using testsupport::ResponseFrameOf;

// ---- Query model ------------------------------------------------------------------------------

struct ModelCase {
  const char* json;
  // Compared in order with repeats kept: ["1","1"] must decode to two entries, since a character
  // listed twice is queried twice.
  std::vector<std::string> characters;
  std::int64_t membershipType;
  std::string membershipId;
  std::int64_t activityMode;
};

// Decoding alone does not judge the values. Absent keys, null members and a bare null all leave
// zeros and empty text, a membership type of -1 passes through, and keys the model does not know
// are skipped.
TEST(QueryModelTest, DecodesByTheRecordRules) {
  const std::vector<ModelCase> cases{
      {R"({"profile":{"membershipType":3,"membershipId":"46"}})", {}, 3, "46", 0},
      {"null", {}, 0, "", 0},
      {R"({"characters":null,"profile":null,"activityMode":null})", {}, 0, "", 0},
      {R"({"characters":["1","1"],"profile":{"membershipType":-1,"membershipId":"x"},"activityMode":5})",
       {"1", "1"},
       -1,
       "x",
       5},
      // The host's own keys travel in the same object.
      {R"({"refId":"A","datasource":{"uid":"u"},"intervalMs":1000,"characters":["7"]})", {"7"}, 0, "", 0},
      // A key differing only in letter case is read when the exact one is absent.
      {R"({"Characters":["9"],"PROFILE":{"MembershipType":2,"membershipid":"5"},"ACTIVITYMODE":4})",
       {"9"},
       2,
       "5",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto model = DecodeQueryModel(c.json);
    // The text after << is evaluated only when the assertion fails, which is the one case where
    // error() may be read.
    ASSERT_TRUE(model.has_value()) << model.error().message;
    EXPECT_EQ(model->Characters, c.characters);
    EXPECT_EQ(model->Profile.MembershipType, c.membershipType);
    EXPECT_EQ(model->Profile.MembershipId, c.membershipId);
    EXPECT_EQ(model->ActivityMode, c.activityMode);
  }
}

// The check applied after decoding is for zero, not for sign: type -1 with an id is accepted, type
// 0 or an empty id is refused. A bare null decodes to zeros and so falls to the same check, while
// malformed text fails earlier with the decoder's own message. Both failures carry the Input
// cause.
TEST(QueryModelTest, TheActivitiesKindNeedsAMembershipTypeAndId) {
  struct Case {
    const char* json;
    // Empty when the JSON must be accepted; otherwise the whole expected message.
    std::optional<std::string> failure;
  };
  for (const Case& c : {Case{R"({"profile":{"membershipType":3,"membershipId":"46"}})", std::nullopt},
                        Case{R"({"profile":{"membershipType":-1,"membershipId":"46"}})", std::nullopt},
                        Case{R"({"profile":{"membershipType":0,"membershipId":"46"}})", "Query is invalid"},
                        Case{R"({"profile":{"membershipType":3,"membershipId":""}})", "Query is invalid"},
                        Case{"null", "Query is invalid"}}) {
    SCOPED_TRACE(c.json);
    auto model = DecodeActivitiesQuery(c.json);
    // Has to be an ASSERT: if the outcome were the opposite of the expected one, the lines below
    // would read an error that does not exist.
    ASSERT_EQ(model.has_value(), !c.failure);
    if (c.failure) {
      EXPECT_EQ(model.error().message, *c.failure);
      EXPECT_EQ(model.error().cause, backend::Cause::Input);
    }
  }
  auto malformed = DecodeActivitiesQuery("{");
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().message, StartsWith("json unmarshal: json: "));
  EXPECT_EQ(malformed.error().cause, backend::Cause::Input);
}

// Numbers must be written as plain integers, so 1e2 is refused although it equals 100, and quoted
// numbers are not converted. An array or string at the top level fails, as does empty input,
// unlike null, which decodes to an empty model. The wording of the message is left open; it just
// may not be empty.
TEST(QueryModelTest, RefusesValuesOfTheWrongKindAndMalformedJson) {
  for (const char* json : {
           R"({"profile":{"membershipType":"3","membershipId":"1"}})",
           R"({"profile":{"membershipType":3,"membershipId":46}})",
           R"({"activityMode":1.5})",
           R"({"activityMode":1e2})",
           R"({"activityMode":"4"})",
           R"({"characters":[1]})",
           R"({"characters":"1"})",
           R"([])",
           R"("text")",
           "",
           R"({"characters":[)",
       }) {
    SCOPED_TRACE(json);
    auto model = DecodeQueryModel(json);
    ASSERT_FALSE(model.has_value());
    EXPECT_FALSE(model.error().message.empty());
  }
}

// ---- Frame ------------------------------------------------------------------------------------

// Names by table; records every lookup so the order can be checked.
class FakeNames final : public DefinitionNames {
 public:
  std::map<std::int64_t, std::string> modes;
  std::map<std::int64_t, std::string> activities;
  // Modes and activities share one list, so a test can check the order between the two kinds and
  // also that no lookup happened.
  std::vector<std::string> lookups;

  std::optional<std::string> ModeName(std::int64_t modeType) override {
    // Recorded before the search, so a lookup that finds nothing is listed too.
    lookups.push_back("mode " + std::to_string(modeType));
    return Find(modes, modeType);
  }
  std::optional<std::string> ActivityName(std::int64_t hash) override {
    lookups.push_back("activity " + std::to_string(hash));
    return Find(activities, hash);
  }

 private:
  // A missing key gives nullopt rather than empty text, because the frame must tell an unknown
  // definition, shown as its number, from a known name.
  static std::optional<std::string> Find(const std::map<std::int64_t, std::string>& table, std::int64_t key) {
    const auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    return found->second;
  }
};

// Value and display text are set independently, so a test can make them disagree, such as 0 with
// "Victory", and show which of the two a column reads.
models::DestinyHistoricalStatsValue StatWith(double value, std::string display) {
  models::DestinyHistoricalStatsValue stat;
  stat.Basic.Value = value;
  stat.Basic.DisplayValue = std::move(display);
  return stat;
}

models::DestinyHistoricalStatsPeriodGroup Activity(std::int64_t seconds, std::int32_t nanos = 0) {
  models::DestinyHistoricalStatsPeriodGroup activity;
  activity.Period = {seconds, nanos};
  // The start second doubles as the instance id, which makes the "PGCR ID" column tell which
  // activity a row came from. A test that assigns ActivityDetails as a whole replaces this id.
  activity.ActivityDetails.InstanceId = seconds;
  return activity;
}

// Builds the expected cell from a duration since the epoch, matching the seconds and nanoseconds
// that Activity takes.
backend::Time At(std::int64_t seconds, std::int64_t nanos = 0) {
  return backend::Time(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

// The order is part of the expectation: names are compared as a sequence, and the index checks
// below count on it. Optional columns follow these nine, "Standing" before "Character".
const std::vector<std::string> kFixedFields{"Time",        "End time",          "Activity duration",
                                            "Time played", "PGCR ID",           "Activity mode",
                                            "Activity",    "Director activity", "Completed"};

// An empty frame must still carry typed columns, so each field is checked for the vector type it
// holds as well as for length 0. With no rows there is nothing to name, hence no lookups.
TEST(ResponseFrameTest, NoActivitiesGiveTheFixedFieldsAndCharacterOnlyWhenSwitchedOn) {
  FakeNames names;
  const backend::Frame off = ResponseFrameOf({}, false, names);
  EXPECT_EQ(off.name, "response");
  EXPECT_EQ(off.refId, "");
  EXPECT_EQ(FieldNames(off), kFixedFields);
  for (const auto& field : off.fields) EXPECT_EQ(field.Length(), 0U) << field.name;
  EXPECT_TRUE(std::holds_alternative<std::vector<backend::Time>>(off.fields[0].values));
  EXPECT_TRUE(std::holds_alternative<std::vector<backend::Time>>(off.fields[1].values));
  EXPECT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(off.fields[2].values));
  EXPECT_TRUE(std::holds_alternative<std::vector<std::int64_t>>(off.fields[4].values));
  // The text columns by position: time played, mode, activity, director activity and completed.
  for (const std::size_t text : {3, 5, 6, 7, 8}) {
    EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(off.fields[text].values)) << text;
  }

  const backend::Frame on = ResponseFrameOf({}, true, names);
  // The switch alone decides on this column; neither rows nor descriptions are needed for it to
  // appear.
  auto expected = kFixedFields;
  expected.push_back("Character");
  EXPECT_EQ(FieldNames(on), expected);
  EXPECT_EQ(on.fields.back().Length(), 0U);
  EXPECT_THAT(names.lookups, IsEmpty());
}

TEST(ResponseFrameTest, CellsComeFromStatsAndDefinitions) {
  FakeNames names;
  names.modes = {{5, "All Crucible"}};
  names.activities = {{100, "Javelin-4"}, {200, "Crucible: Control"}};

  auto full = Activity(1'600'000'000, 250'000'000);
  // Replaces the details set by Activity, including the instance id, but leaves the period alone.
  full.ActivityDetails = {
      .ReferenceId = 100, .DirectorActivityHash = 200, .InstanceId = 987654321, .Mode = 5};
  // The fraction and the display text are there to be ignored: the duration column takes the
  // number cut to 1799, not 1799.9 and not "29m 59s".
  full.Values["activityDurationSeconds"] = StatWith(1799.9, "29m 59s");
  // The opposite case: this column shows the display text, and the number 1700 appears nowhere in
  // the frame.
  full.Values["timePlayedSeconds"] = StatWith(1700, "28m 20s");
  full.Values["completed"] = StatWith(1, "Yes");

  // Nothing but a period: absent stats read as 0 and empty text; unknown definitions as numbers.
  auto bare = Activity(1'500'000'000);
  bare.ActivityDetails = {.ReferenceId = 300, .DirectorActivityHash = 400, .InstanceId = 11, .Mode = 77};

  const std::vector activities{full, bare};
  const backend::Frame frame = ResponseFrameOf(activities, false, names);
  ASSERT_EQ(FieldNames(frame), kFixedFields);
  EXPECT_THAT(Column<backend::Time>(frame, "Time"),
              ElementsAre(At(1'600'000'000, 250'000'000), At(1'500'000'000)));
  // The end adds the duration after it is cut, and keeps the fraction of the start: 1600000000.25
  // + 1799 = 1600001799.25. Adding the uncut 1799.9 would give 1600001800.15. The bare row has
  // duration 0 and ends when it starts.
  EXPECT_THAT(Column<backend::Time>(frame, "End time"),
              ElementsAre(At(1'600'000'000 + 1799, 250'000'000), At(1'500'000'000)));
  EXPECT_THAT(Column<std::int64_t>(frame, "Activity duration"), ElementsAre(1799, 0));
  EXPECT_THAT(Column<std::string>(frame, "Time played"), ElementsAre("28m 20s", ""));
  EXPECT_THAT(Column<std::int64_t>(frame, "PGCR ID"), ElementsAre(987654321, 11));
  EXPECT_THAT(Column<std::string>(frame, "Activity mode"), ElementsAre("All Crucible", "77"));
  EXPECT_THAT(Column<std::string>(frame, "Activity"), ElementsAre("Javelin-4", "300"));
  EXPECT_THAT(Column<std::string>(frame, "Director activity"), ElementsAre("Crucible: Control", "400"));
  EXPECT_THAT(Column<std::string>(frame, "Completed"), ElementsAre("Yes", ""));
  // Lookups run row by row, and within a row in the order mode, activity, director activity. The
  // three misses of the second row are listed as well.
  EXPECT_THAT(names.lookups, ElementsAre("mode 5", "activity 100", "activity 200", "mode 77", "activity 300",
                                         "activity 400"));
}

// A negative value separates cutting from rounding down: -2.5 becomes -2, where a floor would give
// -3. The end time follows the cut value even backwards, so a start of 1000 ends at 998.
TEST(ResponseFrameTest, DurationsAreCutTowardZero) {
  FakeNames names;
  std::vector<models::DestinyHistoricalStatsPeriodGroup> activities;
  for (const double seconds : {0.999, -2.5, 3600.0}) {
    auto activity = Activity(1000);
    activity.Values["activityDurationSeconds"] = StatWith(seconds, "");
    activities.push_back(activity);
  }
  const backend::Frame frame = ResponseFrameOf(activities, false, names);
  EXPECT_THAT(Column<std::int64_t>(frame, "Activity duration"), ElementsAre(0, -2, 3600));
  EXPECT_THAT(Column<backend::Time>(frame, "End time"), ElementsAre(At(1000), At(998), At(4600)));
}

// Display text decides whether a row has a standing, not the number: 0 with "Victory" counts, 1
// with empty text does not. One such row brings the column in, and the others then hold empty
// text.
TEST(ResponseFrameTest, StandingAppearsWhenOneRowHasItAndCharacterComesLast) {
  FakeNames names;
  auto withStanding = Activity(30);
  withStanding.Values["standing"] = StatWith(0, "Victory");
  auto blankStanding = Activity(20);
  blankStanding.Values["standing"] = StatWith(1, "");
  auto noStanding = Activity(10);

  const std::vector some{withStanding, blankStanding, noStanding};
  auto expected = kFixedFields;
  expected.push_back("Standing");
  expected.push_back("Character");
  // One description for three rows: the two rows beyond it get an empty cell.
  const backend::Frame frame = ResponseFrameOf(some, true, names, {"Hunter"});
  EXPECT_EQ(FieldNames(frame), expected);
  EXPECT_THAT(Column<std::string>(frame, "Standing"), ElementsAre("Victory", "", ""));
  EXPECT_THAT(Column<std::string>(frame, "Character"), ElementsAre("Hunter", "", ""));

  // Here the stat is present in a row but blank, which is not enough to bring the column in.
  const std::vector none{blankStanding, noStanding};
  expected = kFixedFields;
  expected.push_back("Character");
  EXPECT_EQ(FieldNames(ResponseFrameOf(none, true, names)), expected);
  EXPECT_EQ(FieldNames(ResponseFrameOf(none, false, names)), kFixedFields);
}

// ---- Whole query against an HTTPS double ------------------------------------------------------

constexpr const char* kProfilePath = "/Platform/Destiny2/3/Profile/46/";

// The 3 and 46 in the path are the membership type and id that Model puts in each query; changing
// one without the other would send requests to paths nobody serves.
std::string HistoryPath(const std::string& characterId) {
  return "/Platform/Destiny2/3/Account/46/Character/" + characterId + "/Stats/Activities/";
}

class QueryActivityHistoryTest : public ::testing::Test {
 protected:
  // Names the double's own certificate authority as the one to verify against, so that TLS to it
  // succeeds. The variable belongs to the whole process, so it is overwritten for each test with
  // the file of that test's double.
  void SetUp() override { setenv("SSL_CERT_FILE", api_.CaFile().c_str(), 1); }

  // A character whose history is one page of activities at the given Unix seconds.
  void ServeHistory(const std::string& characterId, const std::vector<std::int64_t>& periods) {
    // Tests read the periods back as "PGCR ID" values. Reference 1, director activity 2 and mode 5
    // are the numbers that appear in the name columns while no definitions are loaded. Page 1 is
    // empty, so a query that reads on finds the end of the history.
    api_.ServeWhen(
        HistoryPath(characterId), "page", "0",
        {.body = replies::PageAt(periods, {.referenceId = 1, .directorActivityHash = 2, .mode = 5})});
    api_.ServeWhen(HistoryPath(characterId), "page", "1", {.body = replies::Page({})});
  }

  QueryModel Model(std::vector<std::string> characters) const {
    return {.Characters = std::move(characters),
            .Profile = {.MembershipType = 3, .MembershipId = "46"},
            .ActivityMode = 0};
  }

  // Wide enough to hold each period served here, so no row is lost to the time range.
  static backend::DataQuery InRange() {
    backend::DataQuery dataQuery;
    dataQuery.timeRange = {backend::Milliseconds(std::chrono::seconds(0)),
                           backend::Milliseconds(std::chrono::seconds(2'000'000'000))};
    return dataQuery;
  }

  // Counts by path, and the pages of one character share a path, so this is the number of page
  // requests for that character.
  std::size_t RequestsTo(const std::string& path) const { return api_.RequestsTo(path).size(); }

  // Declared before client_ on purpose: members are built in this order, and the client's
  // initializer already asks the double for its origin and the clock for its time source.
  testsupport::HttpsDouble api_;
  testsupport::ManualClock cacheClock_;
  // The caches are made anew for each test, so names loaded or failures remembered in one do not
  // reach another. Their time moves only when a test advances cacheClock_.
  bungieApi::BungieAPI client_{
      "key", bungieApi::ClientOptions{.apiOrigin = api_.Origin(),
                                      .transport = {},
                                      .unixNow = {},
                                      .definitions = std::make_shared<bungieApi::DefinitionCaches>(
                                          bungieApi::DefinitionCaches::Options{.now = cacheClock_.Clock()}),
                                      .characterDescriptions = {}}};
};

// Looks at all requests rather than one path: an empty selection must not ask for the profile or
// the definitions either.
TEST_F(QueryActivityHistoryTest, NoCharactersMakeNoRequest) {
  auto frame = QueryActivityHistory(client_, Model({}), InRange());
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ(FieldNames(*frame), kFixedFields);
  EXPECT_EQ(frame->fields[0].Length(), 0U);
  EXPECT_THAT(api_.Requests(), IsEmpty());
}

// With a single character there is nothing to tell apart, so the profile is not asked and the
// "Character" column stays off.
TEST_F(QueryActivityHistoryTest, OneCharacterNeedsNoDescriptions) {
  ServeHistory("11", {300, 200, 100});
  auto frame = QueryActivityHistory(client_, Model({"11"}), InRange());
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ(FieldNames(*frame), kFixedFields);
  EXPECT_THAT(Column<std::int64_t>(*frame, "PGCR ID"), ElementsAre(300, 200, 100));
  EXPECT_EQ(RequestsTo(kProfilePath), 0U);
}

// Rows from the three histories are merged by start, newest first, and each keeps the description
// of its own character. Character 99 is missing from the profile: its activity at 250 still takes
// its place between 300 and 200, with an empty description.
TEST_F(QueryActivityHistoryTest, CharactersInterleaveNewestFirstWithTheirDescriptions) {
  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}, {"22", 1}, {"33", 2}})});
  ServeHistory("11", {500, 300, 100});
  ServeHistory("22", {400, 200});
  ServeHistory("99", {250});  // not a character of the profile

  auto frame = QueryActivityHistory(client_, Model({"11", "22", "99"}), InRange());
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ(FieldNames(*frame).back(), "Character");
  EXPECT_THAT(Column<std::int64_t>(*frame, "PGCR ID"), ElementsAre(500, 400, 300, 250, 200, 100));
  EXPECT_THAT(Column<std::string>(*frame, "Character"),
              ElementsAre("Titan", "Hunter", "Titan", "", "Hunter", "Titan"));
  // Names that no cache holds stand as the numbers looked up.
  EXPECT_THAT(Column<std::string>(*frame, "Activity mode"), ::testing::Each("5"));
  EXPECT_EQ(RequestsTo(kProfilePath), 1U);
}

// Holds every history page until the given number of callers have waited on the flights at once,
// so that queries sent at one moment overlap however the threads are scheduled.
class GatedHistoryTransport final : public bungieApi::Transport {
 public:
  // Keeps a reference, so the flights must outlive the transport and each client that uses it.
  GatedHistoryTransport(const PageFlights& flights, std::size_t waiting)
      : flights_(flights), waiting_(waiting) {}
  backend::Result<bungieApi::HttpResponse> Exchange(const bungieApi::HttpRequest& request) const override {
    // Other requests, such as the profile, pass straight through; holding them could keep queries
    // from ever reaching their history pages.
    if (request.url.find("/Stats/Activities/") != std::string::npos) {
      // Ends the wait if the expected overlap never comes, so the test fails on its counts instead
      // of hanging.
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!open_ && flights_.Waiting() < waiting_ && std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Stays open from here on. As answers arrive the number of waiting callers falls again, and
      // a request still in the loop would otherwise be held until the time bound.
      open_ = true;
    }
    return bungieApi::ProcessHttpClient()->Exchange(request);
  }

 private:
  const PageFlights& flights_;
  std::size_t waiting_;
  // Atomic because several threads pass through Exchange at once, and mutable because Exchange is
  // const.
  mutable std::atomic<bool> open_{false};  // once all have waited at the same moment
};

// A dashboard's panels send the same query at the same moment: each page is asked once for all
// of them, and every panel gets the whole answer.
TEST_F(QueryActivityHistoryTest, PanelsAskingAtOnceShareEachPage) {
  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}, {"22", 1}, {"33", 2}})});
  ServeHistory("11", {500, 300, 100});
  ServeHistory("22", {400, 200});
  ServeHistory("33", {450});
  const QueryModel model = Model({"11", "22", "33"});
  // A plain run without shared flights gives the rows to compare with. It makes history requests
  // of its own, so the count is taken after it and subtracted later.
  auto alone = QueryActivityHistory(client_, model, InRange());
  ASSERT_TRUE(alone.has_value()) << alone.error().message;
  const std::size_t before = api_.RequestsTo(HistoryPath("11")).size() +
                             api_.RequestsTo(HistoryPath("22")).size() +
                             api_.RequestsTo(HistoryPath("33")).size();

  constexpr int kPanels = 6;
  PageFlights flights;
  // For each of the three characters one panel asks and the other five wait, so the gate opens at
  // (6 - 1) * 3 = 15 waiting callers.
  const bungieApi::BungieAPI gated = client_.WithTransport(
      std::make_shared<GatedHistoryTransport>(flights, static_cast<std::size_t>((kPanels - 1) * 3)));
  // Here 30 threads. With too few, tasks would queue behind the held requests and the 15 waiting
  // callers might never come together.
  backend::WorkerPool pool(kPanels * 5);  // a thread for each task of every panel, so all overlap
  // Declared after the flights, the client and the pool, which the tasks use by reference. A
  // future from std::async blocks in its destructor, so if an assertion leaves the test early the
  // panels still finish before those objects go.
  std::vector<std::future<backend::Result<backend::Frame>>> panels;
  for (int i = 0; i < kPanels; ++i) {
    panels.push_back(std::async(std::launch::async, [&] {
      return QueryActivityHistory(gated, model, InRange(), {.flights = &flights, .pool = &pool});
    }));
  }
  for (auto& panel : panels) {
    auto frame = panel.get();
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    EXPECT_EQ(Column<std::int64_t>(*frame, "PGCR ID"), Column<std::int64_t>(*alone, "PGCR ID"));
    EXPECT_EQ(Column<std::string>(*frame, "Character"), Column<std::string>(*alone, "Character"));
  }
  const std::size_t after = api_.RequestsTo(HistoryPath("11")).size() +
                            api_.RequestsTo(HistoryPath("22")).size() +
                            api_.RequestsTo(HistoryPath("33")).size();
  // One request for each character's page, where six panels asking separately would have made 18.
  EXPECT_EQ(after - before, 3U);
  EXPECT_EQ(flights.InFlight(), 0U);
}

// A repeated character is not merged away: each of its activities appears once for each mention,
// and equal starts end up side by side. The column is on because the profile lists two characters,
// though just one of them is selected.
TEST_F(QueryActivityHistoryTest, DuplicateCharacterListsItsActivitiesTwice) {
  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}, {"22", 1}})});
  ServeHistory("11", {200, 100});
  auto frame = QueryActivityHistory(client_, Model({"11", "11"}), InRange());
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_THAT(Column<std::int64_t>(*frame, "PGCR ID"), ElementsAre(200, 200, 100, 100));
  EXPECT_THAT(Column<std::string>(*frame, "Character"), ::testing::Each("Titan"));
}

// The counterpart: two characters are selected, yet the column is off because the profile
// describes only one.
TEST_F(QueryActivityHistoryTest, ProfileWithOneCharacterLeavesTheCharacterColumnOff) {
  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}})});
  ServeHistory("11", {200});
  ServeHistory("22", {100});
  auto frame = QueryActivityHistory(client_, Model({"11", "22"}), InRange());
  ASSERT_TRUE(frame.has_value()) << frame.error().message;
  EXPECT_EQ(FieldNames(*frame), kFixedFields);
  EXPECT_THAT(Column<std::int64_t>(*frame, "PGCR ID"), ElementsAre(200, 100));
}

// Descriptions come before histories, so a failure there must cost no history request. The message
// joins the step that failed with the status and text of the reply.
TEST_F(QueryActivityHistoryTest, FailedDescriptionsStopTheQueryBeforeAnyHistory) {
  api_.Serve(kProfilePath, {.body = replies::Failure("DestinyAccountNotFound", "gone")});
  ServeHistory("11", {200});
  auto frame = QueryActivityHistory(client_, Model({"11", "22"}), InRange());
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message, "unable to get characters: DestinyAccountNotFound: gone");
  EXPECT_EQ(RequestsTo(HistoryPath("11")), 0U);
}

TEST_F(QueryActivityHistoryTest, AFailedQueryDoesNotWaitForTheNamesFill) {
  api_.Serve("/Platform/Destiny2/Manifest/", {.stall = true});
  api_.Serve(kProfilePath, {.body = replies::Failure("DestinyAccountNotFound", "gone")});
  ServeHistory("11", {200});
  backend::WorkerPool pool(4);
  const auto began = std::chrono::steady_clock::now();
  auto frame = QueryActivityHistory(client_, Model({"11", "22"}), InRange(), {.pool = &pool});
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().message, "unable to get characters: DestinyAccountNotFound: gone");
  // The stalled manifest would hold the answer for the client's 15 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

// Without a pool the histories are asked in the order selected. The reply for 22 is not JSON, so
// the query ends there and 33 is never requested, even though 11 had succeeded.
TEST_F(QueryActivityHistoryTest, FailedHistoryStopsTheQueryAtThatCharacter) {
  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}, {"22", 1}, {"33", 2}})});
  ServeHistory("11", {200});
  api_.Serve(HistoryPath("22"), {.body = "<html>busy</html>"});
  ServeHistory("33", {100});
  auto frame = QueryActivityHistory(client_, Model({"11", "22", "33"}), InRange());
  ASSERT_FALSE(frame.has_value());
  EXPECT_THAT(frame.error().message, StartsWith("unable to get activity history: "));
  // The prefix must be followed by the underlying cause, whose wording is left open.
  EXPECT_GT(frame.error().message.size(), std::string("unable to get activity history: ").size());
  EXPECT_EQ(RequestsTo(HistoryPath("33")), 0U);
}

TEST_F(QueryActivityHistoryTest, AFailedFillIsLoggedOnceAndLaterQueriesWithinItsBackOffAskNothingOfIt) {
  constexpr const char* kManifest = "/Platform/Destiny2/Manifest/";
  testsupport::LogCapture log;
  ServeHistory("11", {300, 200, 100});
  api_.Serve(kManifest, {.body = replies::Manifest()});
  api_.Serve(replies::kActivityTablePath, {.status = 503, .body = "<html>busy</html>"});
  api_.Serve(replies::kModeTablePath, {.body = replies::ModeTable({{9001, 5, "All Crucible"}})});
  // Taking the lines also empties the capture, so each call reports the warnings logged since the
  // previous one.
  const auto warnings = [&] {
    std::vector<std::string> lines = log.Take();
    std::erase_if(
        lines, [](const std::string& line) { return line.find(R"("@level":"warn")") == std::string::npos; });
    return lines;
  };

  // One manifest serves both tables; the failed one leaves its names as numbers.
  auto first = QueryActivityHistory(client_, Model({"11"}), InRange());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_THAT(Column<std::string>(*first, "Activity"), ElementsAre("1", "1", "1"));
  EXPECT_THAT(Column<std::string>(*first, "Activity mode"), ::testing::Each("All Crucible"));
  EXPECT_EQ(RequestsTo(kManifest), 1U);
  EXPECT_EQ(RequestsTo(replies::kActivityTablePath), 1U);
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_THAT(warned[0], ::testing::HasSubstr(R"("@message":"Unable to fill definition caches")"));
  EXPECT_THAT(warned[0], ::testing::HasSubstr("DestinyActivityDefinition: "));

  // Within the back-off a query asks nothing of the tables, so a slow or failing table costs
  // it nothing, and says nothing more.
  cacheClock_.Advance(std::chrono::seconds(59));
  // The table is made to answer before the second query, so numbers still standing there come from
  // the back-off and not from another failure.
  api_.Serve(replies::kActivityTablePath,
             {.body = replies::ActivityTable({{1, "Javelin-4"}, {2, "Control"}})});
  auto within = QueryActivityHistory(client_, Model({"11"}), InRange());
  ASSERT_TRUE(within.has_value()) << within.error().message;
  EXPECT_THAT(Column<std::string>(*within, "Activity"), ElementsAre("1", "1", "1"));
  EXPECT_EQ(RequestsTo(kManifest), 1U);
  EXPECT_EQ(RequestsTo(replies::kActivityTablePath), 1U);
  EXPECT_THAT(warnings(), IsEmpty());

  // 59 + 1 = 60 seconds since the failure, which is when the fill is tried again. It asks for the
  // manifest a second time but not for the mode table, whose names were already loaded.
  cacheClock_.Advance(std::chrono::seconds(1));
  auto named = QueryActivityHistory(client_, Model({"11"}), InRange());
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_THAT(Column<std::string>(*named, "Activity mode"), ::testing::Each("All Crucible"));
  EXPECT_THAT(Column<std::string>(*named, "Activity"), ::testing::Each("Javelin-4"));
  EXPECT_THAT(Column<std::string>(*named, "Director activity"), ::testing::Each("Control"));
  EXPECT_EQ(RequestsTo(kManifest), 2U);
  EXPECT_EQ(RequestsTo(replies::kModeTablePath), 1U);
  EXPECT_THAT(warnings(), IsEmpty());
}

TEST_F(QueryActivityHistoryTest, DescriptionsAreHeldUntilASelectedCharacterIsMissing) {
  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}, {"22", 1}})});
  ServeHistory("11", {200});
  ServeHistory("22", {100});
  ServeHistory("33", {50});
  // Uses EXPECT because ASSERT needs a function that returns nothing. A failed query gives an
  // empty column, so the comparison in the caller fails too without reading a missing frame.
  const auto characterColumn = [&](std::vector<std::string> characters) {
    auto frame = QueryActivityHistory(client_, Model(std::move(characters)), InRange());
    EXPECT_TRUE(frame.has_value()) << frame.error().message;
    return frame ? Column<std::string>(*frame, "Character") : std::vector<std::string>{};
  };

  EXPECT_THAT(characterColumn({"11", "22"}), ElementsAre("Titan", "Hunter"));
  // The selection order changes neither the rows, which go by time (200 for 11, 100 for 22), nor
  // the use of the held descriptions.
  EXPECT_THAT(characterColumn({"22", "11"}), ElementsAre("Titan", "Hunter"));
  EXPECT_EQ(RequestsTo(kProfilePath), 1U);

  // A character made since: asked again at once, and its class is known.
  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}, {"22", 1}, {"33", 2}})});
  EXPECT_THAT(characterColumn({"11", "33"}), ElementsAre("Titan", "Warlock"));
  EXPECT_EQ(RequestsTo(kProfilePath), 2U);
  // Both 22 and 33 are in the second reply, so no third request is needed. The rows are 100 for 22
  // and 50 for 33.
  EXPECT_THAT(characterColumn({"33", "22"}), ElementsAre("Hunter", "Warlock"));
  EXPECT_EQ(RequestsTo(kProfilePath), 2U);
}

}  // namespace
}  // namespace query
