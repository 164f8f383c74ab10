/*
 * Checks the conversions between the backend's own request and reply structs and the pluginv2
 * protobuf messages. Most checks convert a filled struct with ToProto and back with FromProto and
 * expect an equal value, and some also read the wire fields directly. The data response tests go
 * one way only, since ToProto there also settles the status, fills in missing refIds and encodes
 * frames with EncodeArrow.
 */
#include "backend/adapters.h"

#include <gtest/gtest.h>

namespace backend::adapters {
namespace {

using std::chrono::milliseconds;

// Gives its fields values other than the defaults, so one that a conversion drops comes back
// different and breaks the equality check. The update time ends in 123 milliseconds, so a
// conversion that cuts to whole seconds would show too.
PluginContext FullContext() {
  return {
      .orgId = 3,
      .pluginId = "tarrowin-qelmira-datasource",
      .user = User{.login = "ada", .name = "Ada", .email = "ada@example.com", .role = "Editor"},
      .dataSourceInstanceSettings =
          DataSourceInstanceSettings{
              .id = 7,
              .uid = "ds-uid",
              .name = "Activity",
              .url = "https://example.com",
              .user = "u",
              .database = "db",
              .basicAuthEnabled = true,
              .basicAuthUser = "basic",
              .jsonData = R"({"a":1})",
              .decryptedSecureJsonData = {{"apiKey", "secret"}},
              .updated = Milliseconds(milliseconds(1'700'000'000'123)),
              .apiVersion = "v1",
          },
      .grafanaConfig = {{"GF_APP_URL", "http://localhost:3000"}},
      .pluginVersion = "1.2.3",
      .userAgent = "Grafana/12.1.0 (linux; amd64)",
      .apiVersion = "v0alpha1",
  };
}

TEST(Adapters, QueryDataRequestRoundTripsOnTheHostsFields) {
  // Query B sets nothing but its refId, so default values have to survive the round trip next to
  // the fully set query A.
  const QueryDataRequest request{
      .pluginContext = FullContext(),
      .headers = {{"FromAlert", "true"}},
      .queries = {DataQuery{.refId = "A",
                            .queryType = "history",
                            .maxDataPoints = 500,
                            .interval = milliseconds(15000),
                            .timeRange = {.from = Milliseconds(milliseconds(1000)),
                                          .to = Milliseconds(milliseconds(2000))},
                            .json = R"({"refId":"A"})"},
                  DataQuery{.refId = "B"}},
  };
  const auto proto = ToProto(request);
  EXPECT_EQ(FromProto(proto), request);

  // A consistent mix-up in both directions survives a round trip; the wire fields do not lie.
  const auto& settings = proto.plugincontext().datasourceinstancesettings();
  EXPECT_EQ(settings.lastupdatedms(), 1'700'000'000'123);
  EXPECT_EQ(settings.decryptedsecurejsondata().at("apiKey"), "secret");
  EXPECT_EQ(proto.plugincontext().user().role(), "Editor");
  const auto& query = proto.queries(0);
  EXPECT_EQ(query.intervalms(), 15000);
  EXPECT_EQ(query.timerange().fromepochms(), 1000);
  EXPECT_EQ(query.timerange().toepochms(), 2000);
  EXPECT_EQ(query.querytype(), "history");
}

TEST(Adapters, AbsentUserAndSettingsStayAbsent) {
  // Only the org id is set. The two submessages are absent, which protobuf tracks separately from
  // their being empty, and the conversion must carry that over as empty optionals in both
  // directions.
  pluginv2::PluginContext proto;
  proto.set_orgid(1);
  const auto context = FromProto(proto);
  EXPECT_FALSE(context.user);
  EXPECT_FALSE(context.dataSourceInstanceSettings);
  EXPECT_FALSE(ToProto(context).has_datasourceinstancesettings());

  // Present but empty is still present: a call for a data source with default settings.
  proto.mutable_datasourceinstancesettings();
  EXPECT_TRUE(FromProto(proto).dataSourceInstanceSettings);
}

TEST(Adapters, HealthAndResourceMessagesRoundTrip) {
  const CheckHealthRequest health{.pluginContext = FullContext(), .headers = {{"h", "v"}}};
  EXPECT_EQ(FromProto(ToProto(health)), health);

  // The awkward cases are a header with two values, a header with an empty list, and a body with a
  // NUL in the middle. The body is built with its length, 5, so the bytes after the NUL are part
  // of the comparison.
  const CallResourceRequest resource{.pluginContext = FullContext(),
                                     .path = "list-characters",
                                     .method = "POST",
                                     .url = "list-characters?x=1",
                                     .headers = {{"Accept", {"a", "b"}}, {"Empty", {}}},
                                     .body = std::string("bo\0dy", 5)};
  EXPECT_EQ(FromProto(ToProto(resource)), resource);

  const CheckHealthResult result{
      .status = HealthStatus::Error, .message = "down", .jsonDetails = R"({"x":1})"};
  const auto resultProto = ToProto(result);
  EXPECT_EQ(resultProto.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(FromProto(resultProto), result);

  const CallResourceResponse reply{
      .status = 404, .headers = {{"Content-Type", {"application/json"}}}, .body = "{}"};
  const auto replyProto = ToProto(reply);
  EXPECT_EQ(replyProto.code(), 404);
  EXPECT_EQ(FromProto(replyProto), reply);
}

// One column "count" holding 1 and 2. Field::Int64s creates it without values, so they are
// assigned through the variant; std::get throws if the column holds another type.
Frame SmallFrame(std::string refId = "") {
  Frame frame{.name = "response", .refId = std::move(refId)};
  frame.fields.push_back(Field::Int64s("count"));
  std::get<std::vector<std::int64_t>>(frame.fields[0].values) = {1, 2};
  return frame;
}

TEST(Adapters, DataResponseStatus) {
  // A status of 0 counts as unset. Without an error it becomes 200, with an error it stays 0, and
  // a status that was set is passed on unchanged in either case.
  const struct {
    std::string name;
    DataResponse response;
    int expected;
  } cases[] = {
      {"success left at 0", {.frames = {SmallFrame()}}, 200},
      {"success with own status", {.status = 206}, 206},
      {"failure with status", {.error = "bad query", .status = 400}, 400},
      {"failure left at 0, for the host to make 500", {.error = "bad query"}, 0},
  };
  for (const auto& c : cases) {
    const auto proto = ToProto("A", c.response);
    EXPECT_EQ(proto.status(), c.expected) << c.name;
    EXPECT_EQ(proto.error(), c.response.error) << c.name;
    EXPECT_EQ(proto.frames_size(), static_cast<int>(c.response.frames.size())) << c.name;
  }
}

// Compares encoded bytes: a frame without a refId must encode exactly as if it had been built with
// "A", while "Z" keeps its own. The last check shows that the refId does change the bytes, so the
// first comparison could not pass if the refId were left out.
TEST(Adapters, FramesWithoutRefIdTakeTheQuerysRefId) {
  const DataResponse response{.frames = {SmallFrame(), SmallFrame("Z")}};
  const auto proto = ToProto("A", response);
  ASSERT_EQ(proto.frames_size(), 2);
  EXPECT_EQ(proto.frames(0), EncodeArrow(SmallFrame("A")).value());
  EXPECT_EQ(proto.frames(1), EncodeArrow(SmallFrame("Z")).value());
  EXPECT_NE(proto.frames(0), EncodeArrow(SmallFrame()).value());
}

TEST(Adapters, AFrameThatFailsToEncodeFailsOnlyItsRefIdWith500) {
  // "count" has two values and the column added next has none, so the columns differ in length and
  // EncodeArrow returns an error.
  Frame uneven = SmallFrame();
  uneven.fields.push_back(Field::Strings("mode"));  // zero values beside two
  ASSERT_FALSE(EncodeArrow(uneven)) << "the fixture must be a frame the encoder refuses";

  QueryDataResponse response;
  // The frame before the uneven one encodes without trouble, yet it must not be sent either: the
  // whole answer for A becomes an error with status 500 and no frames. B is converted separately
  // and keeps its 200 and its frame.
  response.responses["A"] = DataResponse{.frames = {SmallFrame(), uneven}};
  response.responses["B"] = DataResponse{.frames = {SmallFrame()}};
  const auto proto = ToProto(response);

  const auto& bad = proto.responses().at("A");
  EXPECT_EQ(bad.status(), 500);
  EXPECT_FALSE(bad.error().empty());
  EXPECT_EQ(bad.frames_size(), 0);
  const auto& good = proto.responses().at("B");
  EXPECT_EQ(good.status(), 200);
  EXPECT_EQ(good.frames_size(), 1);
}

}  // namespace
}  // namespace backend::adapters
