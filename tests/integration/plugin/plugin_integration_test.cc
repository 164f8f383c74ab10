// The plugin executable started as the host starts it, its web API and search service played
// by an in-process HTTPS double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "tests/support/frames.h"
#include "tests/support/https_double.h"
#include "tests/support/plugin_host.h"
#include "tests/support/replies.h"
#include "tools/host-simulator/simulator.h"

namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Le;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::Column;
using testsupport::FieldNames;

// TearDown looks for this text in the whole log, so it must stay distinctive enough that no
// ordinary log line could hold it by chance.
constexpr const char* kApiKey = "integration-key-7f3a";
constexpr const char* kProbePath = "/Platform/Destiny2/2/Profile/4611686018522648296/";
// Membership type 3 and ID 46 also stand in HistoryPath and kProfileBody. The three must change
// together, or the plugin asks for paths the double was not told to serve.
constexpr const char* kProfilePath = "/Platform/Destiny2/3/Profile/46/";
constexpr const char* kProfileBody = R"({"membershipType":3,"membershipId":"46"})";
// The range is in milliseconds while ServeHistory takes seconds: an activity at 1'750'000'300 s is
// 1'750'000'300'000 ms, halfway between the two bounds. Periods in a test have to stay between
// them to count as inside the query's range.
constexpr std::int64_t kFromMs = 1'700'000'000'000;
constexpr std::int64_t kToMs = 1'800'000'000'000;

std::string HistoryPath(const std::string& characterId) {
  return "/Platform/Destiny2/3/Account/46/Character/" + characterId + "/Stats/Activities/";
}

// `characters` is pasted in as raw JSON, so the caller brings the quotes and commas: "1","2"
// becomes "characters":["1","2"], and an empty string an empty list. The refId "X" inside the
// model differs on purpose from the one QueryOf sets, which is the one the answers are found
// under.
std::string Model(const std::string& characters) {
  return R"({"refId":"X","characters":[)" + characters + R"(],"profile":)" + kProfileBody + "}";
}

// Launch has to run before Health, Query, Resource or ExpectLogged, which all go through host_.
// Replies may be set on the double before or after Launch, and serving a path again replaces what
// it answered, which several tests use to change the service's behaviour between calls.
class PluginTest : public testsupport::PluginHostTest {
 protected:
  // Starts the plugin with the web API and the search service at `origin` (the double's by default).
  void Launch(const std::string& origin = "") {
    // One double can play both services because their paths do not overlap.
    const std::string served = origin.empty() ? api_.Origin() : origin;
    // The double's certificate is signed by its own CA, so without SSL_CERT_FILE the plugin would
    // have no reason to accept it and the requests would fail before reaching a reply.
    LaunchWith({{"QELMIRA_API_ORIGIN", served},
                {"QELMIRA_SEARCH_ORIGIN", served},
                {"SSL_CERT_FILE", api_.CaFile()}});
  }

  void TearDown() override {
    // The base class's part goes first, so the log read below also holds what the plugin wrote up
    // to that point.
    PluginHostTest::TearDown();
    // The key never reaches a log line.
    if (host_) EXPECT_THAT(host_->Process().Stderr(), Not(HasSubstr(kApiKey)));
  }

  // Data sources are told apart by ID. The defaults differ from WithoutKey's, and a test that
  // needs a source with nothing held yet passes an ID it has not used, as 3 and 4 are below.
  static hostsim::DataSource WithKey(std::int64_t id = 1) {
    hostsim::DataSource source = WithoutKey(id);
    source.settings.decryptedSecureJsonData["apiKey"] = kApiKey;
    return source;
  }
  static hostsim::DataSource WithoutKey(std::int64_t id = 2) {
    hostsim::DataSource source;
    source.settings.id = id;
    return source;
  }

  backend::CheckHealthResult Health(const hostsim::DataSource& source) {
    auto reply = host_->Connection().CheckHealth(source);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a reply that has a value. The failure is not fatal: a default result is returned and the
    // test goes on to its own expectations.
    EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
    return reply.value_or(backend::CheckHealthResult{});
  }

  // Only a failure of the call as a whole fails the expectation here. A query that fails inside a
  // call that succeeded comes back as an answer with its own error, status and error source, found
  // under its ref ID.
  hostsim::QueryReply Query(const hostsim::DataSource& source,
                            const std::vector<backend::DataQuery>& queries) {
    auto reply = host_->Connection().QueryData(source, queries);
    EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
    return reply.value_or(hostsim::QueryReply{});
  }

  hostsim::ResourceReply Resource(const hostsim::DataSource& source, const std::string& path,
                                  const std::string& body = "") {
    // The path goes out exactly as given, with no slash added or removed, which the test of
    // unknown paths depends on.
    auto reply = host_->Connection().CallResource(source, {.path = path, .method = "POST", .body = body});
    EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
    return reply.value_or(hostsim::ResourceReply{});
  }

  // queryType is left unset, which gives the activity history; a test that wants another kind sets
  // it on the returned query, not in the JSON.
  static backend::DataQuery QueryOf(std::string refId, std::string json) {
    return {
        .refId = std::move(refId), .timeRange = hostsim::RangeMs(kFromMs, kToMs), .json = std::move(json)};
  }

  // A character with one page of activities at the given Unix seconds, modes 5.
  void ServeHistory(const std::string& characterId, const std::vector<std::int64_t>& periods) {
    // All activities are copies of this one and differ only by period, which also becomes the
    // instance ID. That is why tests expect the periods back in the "PGCR ID" column. The 10 is
    // what the "Activity" column shows while no definition gives it a name.
    const replies::Activity like = replies::CompletedActivity(10, 20, 5);
    // Callers list the periods newest first, the order the plugin's rows are expected in.
    api_.ServeWhen(HistoryPath(characterId), "page", "0", {.body = replies::PageAt(periods, like)});
    // The empty page answers a walk that asks for page 1, perhaps ahead of having read page 0, so
    // that such a request does not meet an unserved path.
    api_.ServeWhen(HistoryPath(characterId), "page", "1", {.body = replies::Page({})});
  }

  // Log lines reach us through a pipe, possibly after the reply: wait for them a while.
  void ExpectLogged(const std::string& text) const {
    EXPECT_TRUE(host_->Process().WaitForStderr(text, std::chrono::seconds(10))) << "not logged: " << text;
  }

  testsupport::HttpsDouble api_;
};

// The frame returned lives inside `reply`, so the reference must not be used after the answers it
// came from are assigned anew. On failure it refers to a static empty frame instead, which lets
// the caller carry on without a null check.
const backend::Frame& OnlyFrame(const hostsim::DataReply& reply) {
  static const backend::Frame kNone;
  // No frame, more than one, and one that did not decode all count as failures here.
  if (reply.decoded.size() != 1 || !reply.decoded[0].has_value()) {
    ADD_FAILURE() << "expected one decodable frame, got " << reply.frames.size() << " (" << reply.error
                  << ")";
    return kNone;
  }
  return *reply.decoded[0];
}

// ---- Health check -----------------------------------------------------------------------------

TEST_F(PluginTest, HealthCheckAnswersEachOutcome) {
  Launch();
  // The keyless check comes first, while the double has seen nothing, so the empty request list
  // shows that the key is tested before anything is sent.
  auto health = Health(WithoutKey());
  EXPECT_EQ(health.status, backend::HealthStatus::Error);
  EXPECT_EQ(health.message, "API key not configured");
  EXPECT_THAT(api_.Requests(), IsEmpty());

  // The body is a readable failure envelope, so its code and message make up the text and the HTTP
  // status 503 does not appear in it.
  api_.Serve(kProbePath, {.status = 503, .body = replies::Failure("SystemDisabled", "Down for maintenance")});
  health = Health(WithKey());
  EXPECT_EQ(health.status, backend::HealthStatus::Error);
  EXPECT_EQ(health.message, "Health check request failed: SystemDisabled: Down for maintenance");

  // An HTML body has no envelope to quote. Only the prefix is fixed here, and the size check makes
  // sure that some cause follows it.
  api_.Serve(kProbePath, {.status = 401, .body = "<html>Unauthorized</html>", .contentType = "text/html"});
  health = Health(WithKey());
  EXPECT_EQ(health.status, backend::HealthStatus::Error);
  EXPECT_THAT(health.message, StartsWith("Health check request failed: "));
  EXPECT_GT(health.message.size(), std::string("Health check request failed: ").size());

  api_.Serve(kProbePath, {.body = replies::Envelope("{}")});
  health = Health(WithKey());
  EXPECT_EQ(health.status, backend::HealthStatus::Ok);
  EXPECT_EQ(health.message, "Data source is working");
  EXPECT_EQ(health.jsonDetails, "");

  // Four checks but three probes: the keyless one sent none, and neither failed check was tried
  // again.
  const auto probes = api_.RequestsTo(kProbePath);
  ASSERT_EQ(probes.size(), 3U);
  EXPECT_EQ(probes[0].Values("components"), std::vector<std::string>{"200"});
  EXPECT_EQ(probes[0].Header("x-api-key"), kApiKey);
}

// With nothing listening at either origin: transport failures in every kind of call.
TEST_F(PluginTest, UnreachableServicesFailEachCallInItsOwnWay) {
  Launch("https://127.0.0.1:1");
  const auto health = Health(WithKey());
  EXPECT_EQ(health.status, backend::HealthStatus::Error);
  EXPECT_THAT(health.message, StartsWith("Health check request failed: "));
  EXPECT_GT(health.message.size(), std::string("Health check request failed: ").size());

  // The caller gets the same fixed body whatever went wrong; the cause goes to the log, which is
  // checked at the end of the test.
  const auto search = Resource(WithKey(), "profile-search", R"({"query":"x"})");
  EXPECT_EQ(search.status, 500);
  EXPECT_EQ(search.body, R"({ "message": "unexpected error" })");
  const auto characters = Resource(WithKey(), "list-characters", kProfileBody);
  EXPECT_EQ(characters.status, 500);
  // The mode cache cannot fill: no rows, but no failure either.
  const auto modes = Resource(WithKey(), "list-activity-modes");
  EXPECT_EQ(modes.status, 200);
  EXPECT_EQ(modes.body, "[]");

  // The number of characters decides which request comes first. A names two, so the profile is
  // needed for the "Character" column and that request fails; B names one and goes straight to the
  // history.
  auto answers = Query(WithKey(), {QueryOf("A", Model(R"("1","2")")), QueryOf("B", Model(R"("1")"))});
  EXPECT_THAT(answers["A"].error, StartsWith("unable to get characters: "));
  EXPECT_THAT(answers["B"].error, StartsWith("unable to get activity history: "));
  for (const char* refId : {"A", "B"}) {
    EXPECT_EQ(answers[refId].status, 502) << refId;
    EXPECT_EQ(answers[refId].errorSource, "downstream") << refId;
  }

  // The text is matched against the raw JSON log line, so the quotes, the field names and the
  // order of neighbouring fields are part of the expectation.
  ExpectLogged(R"("@level":"error","@message":"Unable call to DTR search failed")");
  ExpectLogged(R"("@message":"Error requesting character descriptions")");
  ExpectLogged(R"("membershipId":"46")");
}

// ---- Data queries -----------------------------------------------------------------------------

// Each failed answer says whose the failure is, and its status follows the cause; the message is
// the one the failure was made with.
TEST_F(PluginTest, FailedQueriesSayWhoseTheFailureIs) {
  Launch();
  // Characters 1, 2 and 5 get an envelope with no HTTP status set, so the failure must be read
  // from the body. Characters 3 and 4 get HTML, so it must come from the HTTP status alone.
  api_.Serve(HistoryPath("1"),
             {.body = replies::Failure("PerEndpointRequestThrottleExceeded", "Too fast", 36, 60)});
  api_.Serve(HistoryPath("2"), {.body = replies::Failure("SystemDisabled", "Down for maintenance", 5)});
  api_.Serve(HistoryPath("3"),
             {.status = 503, .body = "<html>Service Unavailable</html>", .contentType = "text/html"});
  api_.Serve(HistoryPath("4"), {.status = 404, .body = "<html>Not Found</html>", .contentType = "text/html"});
  api_.Serve(HistoryPath("5"), {.body = replies::Failure("DestinyAccountNotFound", "No such account")});
  // This reply never completes, so the test lasts at least as long as the client's time limit.
  api_.Serve(HistoryPath("6"), {.stall = true});
  std::vector<backend::DataQuery> queries;
  for (const char* character : {"1", "2", "3", "4", "5", "6"}) {
    queries.push_back(
        QueryOf(std::string("history ") + character, Model(std::string("\"") + character + "\"")));
  }
  // "[1]" is sound JSON of the wrong shape and fails while being unmarshalled. "null" below gets
  // through that step and is refused afterwards as an invalid query.
  queries.push_back(QueryOf("malformed", "[1]"));
  queries.push_back(QueryOf("invalid", "null"));
  // Character 1 is served a throttling failure, so getting "unknown query type" with 400 rather
  // than 429 shows that the kind is judged before the history is read.
  queries.push_back(QueryOf("unknown kind", Model(R"("1")")));
  queries.back().queryType = "roster";
  auto answers = Query(WithKey(), queries);

  struct Expected {
    const char* refId;
    int status;
    const char* error;  // its start
  };
  // A throttled request keeps 429, a service that is down gives 502, a timeout 504, and what the
  // query itself got wrong 400, whether the plugin noticed it or the web API said so. The error
  // source is "downstream" for all of them, malformed models included.
  for (const Expected& e : {
           Expected{"history 1", 429,
                    "unable to get activity history: PerEndpointRequestThrottleExceeded: Too fast"},
           Expected{"history 2", 502, "unable to get activity history: SystemDisabled: Down for maintenance"},
           Expected{"history 3", 502, "unable to get activity history: HTTP 503 Service Unavailable"},
           Expected{"history 4", 400, "unable to get activity history: HTTP 404 Not Found"},
           Expected{"history 5", 400,
                    "unable to get activity history: DestinyAccountNotFound: No such account"},
           Expected{"history 6", 504, "unable to get activity history: Get \""},
           Expected{"malformed", 400, "json unmarshal: "},
           Expected{"invalid", 400, "Query is invalid"},
           Expected{"unknown kind", 400, "unknown query type \"roster\""},
       }) {
    SCOPED_TRACE(e.refId);
    const auto& answer = answers[e.refId];
    EXPECT_EQ(answer.status, e.status);
    EXPECT_EQ(answer.errorSource, "downstream");
    EXPECT_THAT(answer.error, StartsWith(e.error));
    EXPECT_THAT(answer.frames, IsEmpty());
  }
  // The transfer's own time limit: the client's 15 seconds.
  EXPECT_THAT(answers["history 6"].error, HasSubstr("timed out"));
}

// A fault of the plugin's own, here a CA file it cannot load, is the plugin's: 500.
TEST_F(PluginTest, ThePluginsOwnFaultIsThePlugins) {
  // LaunchWith is called directly because Launch would pass the double's real CA file.
  LaunchWith({{"QELMIRA_API_ORIGIN", api_.Origin()}, {"SSL_CERT_FILE", "/nonexistent/ca.pem"}});
  auto answers = Query(WithKey(), {QueryOf("A", Model(R"("11")"))});
  // A timeout starts with the same words, so the status and the error source are what tell the two
  // apart.
  EXPECT_THAT(answers["A"].error, StartsWith("unable to get activity history: Get \""));
  EXPECT_EQ(answers["A"].status, 500);
  EXPECT_EQ(answers["A"].errorSource, "plugin");
  EXPECT_THAT(api_.Requests(), IsEmpty());
}

TEST_F(PluginTest, QueriesAreAnsweredOneByOneByRefId) {
  Launch();
  ServeHistory("11", {1'750'000'300, 1'750'000'100});
  // One batch mixes good and bad queries to show that a failure stays with its own ref ID. A and C
  // ask for the same history, and E is there twice, first with a profile that has no members and
  // then with a complete model.
  auto answers =
      Query(WithKey(), {QueryOf("A", Model(R"("11")")), QueryOf("B", "[1,2]"), QueryOf("C", Model(R"("11")")),
                        QueryOf("D", "null"), QueryOf("E", "{\"profile\":{}}"), QueryOf("E", Model(""))});
  // Six queries give five answers, as the two named E share one.
  ASSERT_EQ(answers.size(), 5U);
  for (const char* ok : {"A", "C"}) {
    EXPECT_EQ(answers[ok].status, 200) << ok;
    EXPECT_EQ(answers[ok].error, "") << ok;
    const backend::Frame& frame = OnlyFrame(answers[ok]);
    EXPECT_EQ(frame.name, "response");
    EXPECT_EQ(frame.refId, ok);
    EXPECT_THAT(Column<std::int64_t>(frame, "PGCR ID"), ElementsAre(1'750'000'300, 1'750'000'100));
    EXPECT_THAT(Column<std::int64_t>(frame, "Activity duration"), ElementsAre(600, 600));
  }
  EXPECT_THAT(answers["B"].error, StartsWith("json unmarshal: "));
  EXPECT_GT(answers["B"].error.size(), std::string("json unmarshal: ").size());
  EXPECT_EQ(answers["B"].status, 400);
  EXPECT_THAT(answers["B"].frames, IsEmpty());
  EXPECT_EQ(answers["D"].error, "Query is invalid");
  EXPECT_EQ(answers["D"].status, 400);
  // The later of two queries with one ref ID is the one answered: valid, with no rows and no request.
  EXPECT_EQ(answers["E"].status, 200);
  // Nine fields is the frame without the "Character" column; with it there are ten.
  EXPECT_EQ(FieldNames(OnlyFrame(answers["E"])).size(), 9U);
  // A and C each read page 0, which is short and so the last; running side by side, one may have
  // joined the other's request for it.
  EXPECT_THAT(api_.RequestsTo(HistoryPath("11")).size(), AllOf(Ge(1U), Le(2U)));
}

// An alert rule runs in the host's backend: no user, no dashboard variables, the "FromAlert"
// header, and the interval and points alerting asks for. The model the editor saves, with only
// what it must name, is complete: every other field takes the backend's default.
TEST_F(PluginTest, AStatisticsQueryRunsAsAnAlertRuleRunsIt) {
  Launch();
  // Rounds down to midnight UTC: 1'750'000'000 leaves a remainder of 54'400, so `day` is
  // 1'749'945'600. Whole days make the bucket numbers below easy to work out.
  const std::int64_t day = 1'750'000'000 - (1'750'000'000 % 86'400);
  // The range runs from two days before `day` to one day after it. Two activities fall in its last
  // day, and the third at the very start of the middle day.
  ServeHistory("11", {day + 7'200, day + 3'600, day - 86'400});
  // The request is built by hand because Query offers no way to change the user or the headers.
  auto request = hostsim::QueryRequest(
      host_->Connection().Plugin(), WithKey(),
      {{.refId = "A",
        .queryType = "statistics",
        .maxDataPoints = 43'200,
        .interval = std::chrono::milliseconds(1'000),
        .timeRange = hostsim::RangeMs((day - (2 * 86'400)) * 1000, (day + 86'400) * 1000),
        .json = R"({"refId":"A","queryType":"statistics","characters":["11"],"profile":)" +
                std::string(kProfileBody) + "}"}});
  request.pluginContext.user.reset();
  request.headers["FromAlert"] = "true";
  auto reply = host_->Connection().QueryData(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().Describe();
  auto& answer = (*reply)["A"];
  EXPECT_EQ(answer.error, "");
  const backend::Frame& frame = OnlyFrame(answer);
  EXPECT_EQ(frame.name, "statistics");
  EXPECT_EQ(FieldNames(frame),
            (std::vector<std::string>{"Time", "Games", "Time played", "Completions", "Victories"}));
  // Three days at the smallest width, which keeps within 43,200 points: a minute.
  const auto times = Column<backend::Time>(frame, "Time");
  // Three days of 1440 minutes are 4320 rows, well under the limit of 43,200 points. Minutes
  // without a game have rows too, with three games in all.
  ASSERT_EQ(times.size(), 3U * 1440U);
  EXPECT_EQ(times[1] - times[0], std::chrono::minutes(1));
  const auto games = Column<std::int64_t>(frame, "Games");
  // The sum shows that no activity was dropped or counted in two buckets.
  EXPECT_EQ(std::accumulate(games.begin(), games.end(), std::int64_t{0}), 3);
  // The last day starts at bucket 2880, and 7'200 seconds are 120 minutes more, so the game is in
  // bucket 3000.
  EXPECT_EQ(games[(2 * 1440) + 120], 1);  // day + 2 h
}

TEST_F(PluginTest, WithoutAKeyValidQueriesFailButBodiesAreStillJudged) {
  Launch();
  // Only A is a valid query, so only A gets as far as the missing key; B and C are refused for
  // their bodies first.
  auto answers = Query(
      WithoutKey(), {QueryOf("A", Model(R"("11")")), QueryOf("B", "{"), QueryOf("C", R"({"profile":null})")});
  EXPECT_EQ(answers["A"].error, "API key not configured");
  EXPECT_THAT(answers["B"].error, StartsWith("json unmarshal: "));
  EXPECT_EQ(answers["C"].error, "Query is invalid");
  for (const auto& [refId, answer] : answers) EXPECT_EQ(answer.status, 400) << refId;
  EXPECT_THAT(api_.Requests(), IsEmpty());
}

TEST_F(PluginTest, CharacterColumnFollowsTheProfilesCharacters) {
  Launch();
  ServeHistory("11", {1'750'000'500, 1'750'000'100});
  ServeHistory("22", {1'750'000'300});
  // Character 99 has activities but is missing from the profile below, so its row must appear with
  // an empty description. Character 33 is the reverse: in the profile, but not in the query.
  ServeHistory("99", {1'750'000'200});

  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}, {"22", 1}, {"33", 2}})});
  auto answers = Query(WithKey(), {QueryOf("A", Model(R"("11","22","99")")), QueryOf("B", Model(R"("11")"))});
  const backend::Frame& three = OnlyFrame(answers["A"]);
  EXPECT_EQ(FieldNames(three).back(), "Character");
  // Rows of all characters are merged newest first, so character 11 has both the first and the
  // last row with the others in between.
  EXPECT_THAT(Column<std::int64_t>(three, "PGCR ID"),
              ElementsAre(1'750'000'500, 1'750'000'300, 1'750'000'200, 1'750'000'100));
  EXPECT_THAT(Column<std::string>(three, "Character"), ElementsAre("Titan", "Hunter", "", "Titan"));
  // B names a single character and gets no "Character" column, although A in the same batch does.
  EXPECT_EQ(FieldNames(OnlyFrame(answers["B"])).size(), 9U);

  // Held by the data source: a second query of its asks for no profile.
  EXPECT_EQ(api_.RequestsTo(kProfilePath).size(), 1U);
  // The characters are named in another order and without 99, and the descriptions held still
  // serve. The request count is a total since the start of the test, so 1 means nothing was added.
  answers = Query(WithKey(), {QueryOf("A", Model(R"("22","11")"))});
  EXPECT_EQ(FieldNames(OnlyFrame(answers["A"])).back(), "Character");
  EXPECT_EQ(api_.RequestsTo(kProfilePath).size(), 1U);

  // A profile of one character: descriptions are asked for, the column stays off. (Another data
  // source, which holds no descriptions yet.)
  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}})});
  answers = Query(WithKey(3), {QueryOf("A", Model(R"("11","22")"))});
  EXPECT_EQ(FieldNames(OnlyFrame(answers["A"])).size(), 9U);

  // The column is there even when no activity is.
  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}, {"22", 1}})});
  // Replaces the histories served earlier, so both characters now have an empty page 0.
  ServeHistory("11", {});
  ServeHistory("22", {});
  answers = Query(WithKey(4), {QueryOf("A", Model(R"("11","22")"))});
  const backend::Frame& empty = OnlyFrame(answers["A"]);
  EXPECT_EQ(FieldNames(empty).size(), 10U);
  EXPECT_EQ(FieldNames(empty).back(), "Character");
  EXPECT_THAT(Column<std::string>(empty, "Character"), IsEmpty());
}

TEST_F(PluginTest, FailedRequestsFailTheQueryWithTheirMessage) {
  Launch();
  // The profile request fails here and succeeds below for the same data source, so the second
  // query also shows that a failed profile is not held.
  api_.Serve(kProfilePath, {.body = replies::Failure("DestinyAccountNotFound", "No such account")});
  auto answers = Query(WithKey(), {QueryOf("A", Model(R"("11","22")"))});
  EXPECT_EQ(answers["A"].error, "unable to get characters: DestinyAccountNotFound: No such account");
  EXPECT_EQ(answers["A"].status, 400);
  EXPECT_EQ(answers["A"].errorSource, "downstream");

  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 0}, {"22", 1}, {"33", 2}})});
  ServeHistory("11", {1'750'000'500});
  // Sound JSON with no error code, but not an activity the plugin can read. Such a page counts as
  // the service's fault, hence 502 rather than 400.
  api_.Serve(HistoryPath("22"),
             {.body = R"({"Response":{"activities":[{"activityDetails":{"instanceId":5}}]}})"});
  // The characters are walked at the same time; the failure reported is the first in the model's
  // order, whatever the later ones say.
  api_.Serve(HistoryPath("33"), {.body = replies::Failure("DestinyCharacterNotFound", "Gone")});
  answers = Query(WithKey(), {QueryOf("A", Model(R"("11","22","33")"))});
  EXPECT_THAT(answers["A"].error, StartsWith("unable to get activity history: "));
  // "Gone" is found only in character 33's reply, so its absence shows that 22's failure was the
  // one reported.
  EXPECT_THAT(answers["A"].error, Not(HasSubstr("Gone")));
  EXPECT_EQ(answers["A"].status, 502);  // character 22's page cannot be read
  EXPECT_THAT(answers["A"].frames, IsEmpty());
}

TEST_F(PluginTest, AStalledTableCostsOneQueryItsTimeLimitAndLogsOnce) {
  // Used both to wait for the warning and to count it, so it has to match the log line's bytes.
  constexpr const char* kWarning = R"("@message":"Unable to fill definition caches")";
  Launch();
  ServeHistory("11", {1'750'000'500});
  api_.Serve("/Platform/Destiny2/Manifest/", {.body = replies::Manifest()});
  // Only the activity table stalls. The mode table is served in full, which lets the test see
  // whether one table's failure costs the other its names.
  api_.Serve(replies::kActivityTablePath, {.stall = true});
  api_.Serve(replies::kModeTablePath, {.body = replies::ModeTable({{7, 5, "Crucible"}})});

  auto answers = Query(WithKey(), {QueryOf("A", Model(R"("11")"))});
  // With no activity names to be had, the row is still answered and shows the bare number from
  // ServeHistory.
  EXPECT_THAT(Column<std::string>(OnlyFrame(answers["A"]), "Activity"), ElementsAre("10"));
  ExpectLogged(kWarning);

  // Within the back-off a query, of this data source or another, asks nothing of the tables.
  const auto started = std::chrono::steady_clock::now();
  // A different data source, so a fast answer here shows that the back-off is shared by the whole
  // process and not kept per source.
  answers = Query(WithKey(5), {QueryOf("A", Model(R"("11")"))});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_THAT(Column<std::string>(OnlyFrame(answers["A"]), "Activity"), ElementsAre("10"));
  // The mode table that did arrive is in use even though the activity table failed beside it.
  EXPECT_THAT(Column<std::string>(OnlyFrame(answers["A"]), "Activity mode"), ElementsAre("Crucible"));
  // Had the query tried the stalled table again, it would have taken the full 15 seconds, so half
  // of that separates the two cases with room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(7500)) << "half the time limit, generously";
  EXPECT_EQ(api_.RequestsTo("/Platform/Destiny2/Manifest/").size(), 1U);
  EXPECT_EQ(api_.RequestsTo(replies::kActivityTablePath).size(), 1U);

  const std::string logged = host_->Process().Stderr();
  std::size_t warnings = 0;
  // Starting one past the last match moves the search on; starting at the match itself would find
  // it again without end.
  for (auto at = logged.find(kWarning); at != std::string::npos; at = logged.find(kWarning, at + 1))
    ++warnings;
  EXPECT_EQ(warnings, 1U);
  // The warning also names the table that failed.
  EXPECT_THAT(logged, HasSubstr("DestinyActivityDefinition: Get "));
}

// ---- Resources --------------------------------------------------------------------------------

TEST_F(PluginTest, ResourceRepliesAreExactBytes) {
  Launch();
  // Paths are compared exactly: a leading slash, a trailing slash or another case makes a known
  // name unknown.
  for (const char* path : {"", "/profile-search", "profile-search/", "PROFILE-SEARCH", "nothing"}) {
    const auto reply = Resource(WithKey(), path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.body, R"({ "message": "resource not found" })") << path;
    EXPECT_THAT(reply.headers, IsEmpty()) << path;
    EXPECT_EQ(reply.messages, 1) << path;
  }
  // These bodies cannot be unmarshalled: two are empty, and one has a number where membershipId
  // must be a string.
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"list-characters", ""}, {"list-characters", R"({"membershipId":46})"}, {"profile-search", ""}}) {
    const auto reply = Resource(WithKey(), path, body);
    EXPECT_EQ(reply.status, 500) << path << " " << body;
    EXPECT_EQ(reply.body, R"({ "message": "unexpected error" })") << path;
    EXPECT_THAT(reply.headers, IsEmpty()) << path;
  }
  // The body has all that the search and the character list need, which leaves the missing key as
  // the cause. With a key, the mode list answers 200 even when no service can be reached.
  for (const char* path : {"profile-search", "list-characters", "list-activity-modes"}) {
    EXPECT_EQ(Resource(WithoutKey(), path, R"({"query":"a","membershipType":3,"membershipId":"46"})").status,
              500)
        << path;
  }
  // Covers the whole test: unknown paths, bad bodies and missing keys are all settled without
  // asking a service.
  EXPECT_THAT(api_.Requests(), IsEmpty());
  ExpectLogged(R"("@message":"Unable to unmarshal listCharacters body")");
  ExpectLogged(R"("@message":"Unable to unmarshal profile search body")");
}

TEST_F(PluginTest, ResourcesAnswerFromTheServices) {
  Launch();
  // The name must be escaped as a single path segment: ë is the two UTF-8 bytes C3 AB, the space
  // %20, the slash %2F and the hash %23. Left as they are, the slash would split the segment and
  // the hash would cut off the rest of the URL.
  api_.Serve("/players/0/Zo%C3%AB%20%2F%23/",
             {.status = 404, .body = "<p>none</p>", .contentType = "text/html"});
  auto reply = Resource(WithKey(), "profile-search", R"({"query":"Zoë /#"})");
  // The search service's 404 is not passed on as a status; the host sees 200 with the service's
  // body unchanged.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "<p>none</p>");
  const auto searches = api_.RequestsTo("/players/0/Zo%C3%AB%20%2F%23/");
  ASSERT_EQ(searches.size(), 1U);
  // The key belongs to the web API and must not be sent to the search service.
  EXPECT_EQ(searches[0].Header("x-api-key"), std::nullopt);

  // A profile without character data is not an error for the editor: the list is empty and only
  // the log mentions it.
  api_.Serve(kProfilePath, {.body = replies::ProfileWithoutData()});
  reply = Resource(WithKey(), "list-characters", kProfileBody);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "[]");
  ExpectLogged(R"("@message":"Characters data in profile response is empty")");

  // The same data source asks again and gets the new profile's character, so the empty list before
  // it was not held.
  api_.Serve(kProfilePath, {.body = replies::Profile({{"11", 2}})});
  reply = Resource(WithKey(), "list-characters", kProfileBody);
  EXPECT_EQ(reply.body, R"([{"characterId":"11","description":"Warlock"}])");

  api_.Serve("/Platform/Destiny2/Manifest/", {.body = replies::Manifest()});
  api_.Serve(replies::kModeTablePath, {.body = replies::ModeTable({{7, 4, "Raid"}})});
  // The body is not JSON and the call still succeeds, as this resource takes nothing from it. Only
  // the mode table is served here, and that is enough for the list.
  reply = Resource(WithKey(), "list-activity-modes", "not json");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"([{"value":4,"label":"Raid"}])");
}

}  // namespace
