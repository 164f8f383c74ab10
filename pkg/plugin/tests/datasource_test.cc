/*
 * Checks a datasource instance through the calls a host makes on it: creation from settings,
 * QueryData, CheckHealth and Dispose. The query tests build instances without an API key, so their
 * queries end in a refusal whose wording shows which step stopped them. One test feeds failures
 * straight to AnswerOfFailure to pin the status and source of each cause. The fixture at the end
 * points a factory at a local HTTPS double and inspects the requests it recorded.
 */
#include "pkg/plugin/datasource.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pkg/plugin/query_kinds.h"
#include "tests/support/https_double.h"
#include "tests/support/replies.h"

namespace plugin {
namespace {

using ::testing::StartsWith;

backend::DataSourceInstanceSettings WithSecrets(std::map<std::string, std::string> secrets) {
  backend::DataSourceInstanceSettings settings;
  settings.decryptedSecureJsonData = std::move(secrets);
  return settings;
}

// The factory hands back a more general instance type, so the cast is needed to reach Client() and
// the other members used here. EXPECT_ stands in for ASSERT_ because GoogleTest's ASSERT_ macros
// only work in functions returning void.
std::shared_ptr<Datasource> Make(const backend::DataSourceInstanceSettings& settings) {
  auto instance = NewDatasource(settings);
  EXPECT_TRUE(instance.has_value());
  auto datasource = std::dynamic_pointer_cast<Datasource>(*instance);
  EXPECT_NE(datasource, nullptr);
  return datasource;
}

backend::DataQuery Query(std::string refId, std::string json) {
  backend::DataQuery dataQuery;
  dataQuery.refId = std::move(refId);
  dataQuery.json = std::move(json);
  return dataQuery;
}

// Both strings decode. The first also passes validation and so gets as far as the missing client;
// the second is stopped by validation.
constexpr const char* kValid = R"({"profile":{"membershipType":3,"membershipId":"46"},"characters":["1"]})";
constexpr const char* kInvalid = R"({"profile":{"membershipType":0,"membershipId":"46"}})";

TEST(NewDatasourceTest, HoldsAClientOnlyForANonEmptyKey) {
  EXPECT_EQ(Make(WithSecrets({}))->Client(), nullptr);
  EXPECT_EQ(Make(WithSecrets({{"apiKey", ""}}))->Client(), nullptr);
  EXPECT_EQ(Make(WithSecrets({{"other", "k"}}))->Client(), nullptr);
  // Kept exactly as stored: a key of blanks is not trimmed away into "no key".
  EXPECT_NE(Make(WithSecrets({{"apiKey", "   "}}))->Client(), nullptr);
}

TEST(QueryDataTest, AnswersEveryQueryByRefIdWithoutAClient) {
  auto datasource = Make(WithSecrets({}));
  backend::QueryDataRequest request;
  // Each query stops at a different point. B is JSON of the wrong shape and E is cut short, so
  // both fail to decode. D decodes from null and then fails validation, as C does. Only A reaches
  // the client check, which shows that decoding and validation come first.
  request.queries = {Query("A", kValid), Query("B", "[1]"), Query("C", kInvalid), Query("D", "null"),
                     Query("E", "{")};
  auto response = datasource->QueryData(request);
  ASSERT_TRUE(response.has_value());
  const auto& answers = response->responses;
  ASSERT_EQ(answers.size(), 5U);
  EXPECT_EQ(answers.at("A").error, "API key not configured");
  EXPECT_THAT(answers.at("B").error, StartsWith("json unmarshal: "));
  // The prefix alone would satisfy StartsWith, so the length check makes sure that a reason
  // follows it.
  EXPECT_GT(answers.at("B").error.size(), std::string("json unmarshal: ").size());
  EXPECT_EQ(answers.at("C").error, "Query is invalid");
  EXPECT_EQ(answers.at("D").error, "Query is invalid");
  EXPECT_THAT(answers.at("E").error, StartsWith("json unmarshal: "));
  for (const auto& [refId, answer] : answers) {
    EXPECT_EQ(answer.status, 400) << refId;
    EXPECT_EQ(answer.errorSource, "downstream") << refId;
    EXPECT_TRUE(answer.frames.empty()) << refId;
  }
}

TEST(QueryKindsTest, TodaysQueryAnswersWithOrWithoutItsNameAndOtherKindsAreRefused) {
  auto datasource = Make(WithSecrets({}));
  backend::QueryDataRequest request;
  for (const auto& [refId, type] : std::vector<std::pair<std::string, std::string>>{
           {"A", ""}, {"B", "activities"}, {"C", "X"}, {"D", "Activities"}}) {
    // The same invalid query goes out under each type. Reaching the activities kind yields its
    // validation message, while a type that is not recognised is refused by name before
    // validation. "Activities" is refused as well, so the match is case-sensitive.
    request.queries.push_back(Query(refId, kInvalid));
    request.queries.back().queryType = type;
  }
  auto response = datasource->QueryData(request);
  ASSERT_TRUE(response.has_value());
  const auto& answers = response->responses;
  // The activities kind's own validation judges its queries, named or not.
  EXPECT_EQ(answers.at("A").error, "Query is invalid");
  EXPECT_EQ(answers.at("B").error, "Query is invalid");
  EXPECT_EQ(answers.at("C").error, R"(unknown query type "X")");
  EXPECT_EQ(answers.at("D").error, R"(unknown query type "Activities")");
  for (const auto& [refId, answer] : answers) {
    EXPECT_EQ(answer.status, 400) << refId;
    EXPECT_EQ(answer.errorSource, "downstream") << refId;
  }
}

TEST(QueryKindsTest, BadRostersAreRefusedAsBadInputByEitherKind) {
  auto datasource = Make(WithSecrets({}));
  backend::QueryDataRequest request;
  struct Case {
    std::string refId;
    std::string type;
    std::string json;
    std::string error;
  };
  // A has no type and so shows the activities kind checking the clan id. B is refused although its
  // player list is empty: naming the field is enough to conflict with the clan. C is a plain
  // profile query, which the fireteams kind does not accept.
  const std::vector<Case> cases{
      {"A", "", R"({"clan":{"groupId":"12a"}})", "clan groupId is not a string of digits"},
      {"B", "fireteams", R"({"clan":{"groupId":"1"},"players":[]})",
       R"("players" cannot be named beside "clan")"},
      {"C", "fireteams", R"({"profile":{"membershipType":3,"membershipId":"46"}})",
       R"(a fireteams query names a "clan" or "players")"},
  };
  for (const Case& c : cases) {
    request.queries.push_back(Query(c.refId, c.json));
    request.queries.back().queryType = c.type;
  }
  auto response = datasource->QueryData(request);
  ASSERT_TRUE(response.has_value());
  for (const Case& c : cases) {
    const auto& answer = response->responses.at(c.refId);
    EXPECT_EQ(answer.error, c.error) << c.refId;
    EXPECT_EQ(answer.status, 400) << c.refId;
  }
}

TEST(QueryKindsTest, AFailureIsAnsweredByItsCauseWithItsMessageUnchanged) {
  struct Case {
    backend::Cause cause;
    int status;
    const char* source;
  };
  // Only Internal blames the plugin; the other seven causes are reported as downstream. Some
  // causes share a status: Unavailable and Transport both give 502, Timeout and Canceled both give
  // 504.
  for (const Case& c :
       {Case{backend::Cause::Input, 400, "downstream"}, Case{backend::Cause::Rejected, 400, "downstream"},
        Case{backend::Cause::Throttled, 429, "downstream"},
        Case{backend::Cause::Unavailable, 502, "downstream"},
        Case{backend::Cause::Transport, 502, "downstream"}, Case{backend::Cause::Timeout, 504, "downstream"},
        Case{backend::Cause::Canceled, 504, "downstream"}, Case{backend::Cause::Internal, 500, "plugin"}}) {
    SCOPED_TRACE(c.status);
    // Wrapping on the way up keeps the cause.
    const auto wrapped =
        backend::Wrap("unable to get activity history", {.message = "why", .cause = c.cause});
    const backend::DataResponse answer = AnswerOfFailure(wrapped.error());
    EXPECT_EQ(answer.error, "unable to get activity history: why");
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.errorSource, c.source);
    EXPECT_TRUE(answer.frames.empty());
  }
}

TEST(QueryDataTest, LaterQueryWithTheSameRefIdWinsAndNoQueriesGiveNoAnswers) {
  auto datasource = Make(WithSecrets({}));
  backend::QueryDataRequest request;
  // The two queries fail differently on purpose. The first would answer "Query is invalid" and the
  // second fails to decode, so the decode message below proves that the later answer replaced the
  // earlier one.
  request.queries = {Query("A", kInvalid), Query("A", "[]")};
  auto response = datasource->QueryData(request);
  ASSERT_TRUE(response.has_value());
  ASSERT_EQ(response->responses.size(), 1U);
  EXPECT_THAT(response->responses.at("A").error, StartsWith("json unmarshal: "));

  auto empty = datasource->QueryData({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->responses.empty());
}

// The instance against an HTTPS double standing in for the web API.
class DatasourceWithApiTest : public ::testing::Test {
 protected:
  // Makes the HTTPS client trust the double's certificate. It runs after the members are
  // constructed and before the test body sends a request, and the 1 lets it replace a value left
  // by an earlier test.
  void SetUp() override { setenv("SSL_CERT_FILE", api_.CaFile().c_str(), 1); }

  // An instance of a process whose settings point at the double.
  std::shared_ptr<Datasource> Make(const backend::DataSourceInstanceSettings& settings) {
    // Within this fixture the member hides the free function of the same name, so these tests go
    // through factory_ and its origin.
    auto instance = factory_(settings);
    EXPECT_TRUE(instance.has_value());
    return std::dynamic_pointer_cast<Datasource>(*instance);
  }

  // Must stay declared before factory_, whose initializer calls api_.Origin(): members are
  // initialised in declaration order.
  testsupport::HttpsDouble api_;
  backend::InstanceFactory factory_ = DatasourceFactory(Shared::Make({.apiOrigin = api_.Origin()}));
};

constexpr const char* kProbePath = "/Platform/Destiny2/2/Profile/4611686018522648296/";

TEST_F(DatasourceWithApiTest, HealthCheckProbesTheFixedProfileWithTheKeyAsStored) {
  api_.Serve(kProbePath, {.body = replies::Envelope("{}")});
  auto datasource = Make(WithSecrets({{"apiKey", "inner  spaces"}}));
  auto health = datasource->CheckHealth({});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, backend::HealthStatus::Ok);
  EXPECT_EQ(health->message, "Data source is working");
  EXPECT_EQ(health->jsonDetails, "");

  const auto requests = api_.RequestsTo(kProbePath);
  ASSERT_EQ(requests.size(), 1U);
  // The probe asks for a single component, and the header must keep both inner spaces: the key is
  // neither trimmed nor collapsed on its way out.
  EXPECT_EQ(requests[0].Values("components"), std::vector<std::string>{"200"});
  EXPECT_EQ(requests[0].Header("x-api-key"), "inner  spaces");
}

// The host layer disposes an instance only after its last call; a call it did reach still has
// the configured key, never "API key not configured".
TEST_F(DatasourceWithApiTest, DisposedInstanceKeepsItsClient) {
  api_.Serve(kProbePath, {.body = replies::Envelope("{}")});
  auto datasource = Make(WithSecrets({{"apiKey", "k"}}));
  datasource->Dispose();

  auto health = datasource->CheckHealth({});
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->message, "Data source is working");
  // The count shows that the health check really sent its request after Dispose, rather than
  // answering from something held earlier.
  ASSERT_EQ(api_.RequestsTo(kProbePath).size(), 1U);
  EXPECT_EQ(api_.RequestsTo(kProbePath)[0].Header("x-api-key"), "k");
}

}  // namespace
}  // namespace plugin
