// The plugin started with only what Grafana 12.4 passes a plugin: GF_VERSION, the proxy variables
// and GF_PLUGIN_<KEY> for each key of its grafana.ini section; no PATH, HOME, TMPDIR or
// SSL_CERT_FILE. The web API is reached through a CONNECT proxy, as an installation behind one
// reaches it: the proxy tunnels Bungie's origin to the double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/connect_proxy.h"
#include "tests/support/https_double.h"
#include "tests/support/plugin_host.h"
#include "tests/support/prometheus_text.h"
#include "tests/support/replies.h"
#include "tools/host-simulator/simulator.h"

namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kApiKey = "grafana-environment-key-5c1d";
constexpr const char* kProbePath = "/Platform/Destiny2/2/Profile/4611686018522648296/";
constexpr std::int64_t kNewest = 1'750'000'000;

std::string HistoryPath(const std::string& characterId) {
  return "/Platform/Destiny2/3/Account/46/Character/" + characterId + "/Stats/Activities/";
}

backend::DataQuery QueryOf(const std::string& characterId) {
  return {.refId = "A",
          .timeRange = hostsim::RangeMs(0, (kNewest + 60) * 1000),
          .json = R"({"characters":[")" + characterId +
                  R"("],"profile":{"membershipType":3,"membershipId":"46"}})"};
}

class GrafanaEnvironmentTest : public testsupport::PluginHostTest {
 protected:
  // A character whose history is `count` activities a minute apart.
  void ServeHistory(const std::string& characterId, int count) {
    api_.ServeWhen(HistoryPath(characterId), "page", "0",
                   {.body = replies::PageAt(replies::MinutesApart(kNewest, 0, count),
                                            replies::CompletedActivity(10, 20, 5))});
    api_.ServeWhen(HistoryPath(characterId), "page", "1", {.body = replies::Page({})});
  }

  // Exactly what Grafana 12.4 gives, and `settings` as the section's keys.
  void LaunchAsGrafana(testsupport::Environment settings) {
    testsupport::Environment environment{
        {"GF_VERSION", "12.4.0"}, {"HTTPS_PROXY", proxy_.Url()}, {"GF_PLUGIN_CA_FILE", api_.CaFile()}};
    environment.insert(environment.end(), settings.begin(), settings.end());
    LaunchWith(environment, /*inherit=*/false);
  }

  static hostsim::DataSource WithKey(std::int64_t id = 1, const std::string& jsonData = "") {
    hostsim::DataSource source;
    source.settings.id = id;
    source.settings.jsonData = jsonData;
    source.settings.decryptedSecureJsonData["apiKey"] = kApiKey;
    return source;
  }

  hostsim::DataReply Query(const hostsim::DataSource& source, const std::string& characterId) {
    auto reply = host_->Connection().QueryData(source, {QueryOf(characterId)});
    EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
    if (!reply) return {};
    return (*reply)["A"];
  }

  backend::CheckHealthResult Health() {
    auto reply = host_->Connection().CheckHealth(WithKey());
    EXPECT_TRUE(reply.has_value()) << reply.error().Describe();
    return reply.value_or(backend::CheckHealthResult{});
  }

  double Metric(const std::string& name) {
    auto text = host_->Connection().CollectMetrics();
    EXPECT_TRUE(text.has_value());
    auto scraped = testsupport::ParsePrometheusText(text.value_or(""));
    EXPECT_TRUE(scraped.has_value());
    return scraped ? scraped->Value(name).value_or(0) : -1;
  }

  testsupport::HttpsDouble api_;
  testsupport::ConnectProxy proxy_{api_.Port()};
};

TEST_F(GrafanaEnvironmentTest, HandshakeHealthAndQueryWorkThroughTheProxyAndTheKeyStaysInTheTunnel) {
  api_.Serve(kProbePath, {.body = replies::Profile({{"11", 0}})});
  ServeHistory("7", 3);
  LaunchAsGrafana({});

  const auto health = Health();
  EXPECT_EQ(health.status, backend::HealthStatus::Ok) << health.message;
  const auto answer = Query(WithKey(), "7");
  EXPECT_EQ(answer.error, "");
  ASSERT_EQ(answer.decoded.size(), 1U);
  ASSERT_TRUE(answer.decoded[0].has_value());
  EXPECT_EQ(answer.decoded[0]->Rows().value_or(0), 3U);

  // Every request went through the proxy to Bungie's origin, the key inside TLS only.
  EXPECT_THAT(proxy_.Targets(), Not(IsEmpty()));
  EXPECT_THAT(proxy_.Targets(), Each(std::string("www.bungie.net:443")));
  EXPECT_THAT(proxy_.ClientBytes(), Not(HasSubstr(kApiKey)));
  EXPECT_THAT(proxy_.ClientBytes(), StartsWith("CONNECT www.bungie.net:443 HTTP/1.1\r\n"));
  ASSERT_FALSE(api_.RequestsTo(kProbePath).empty());
  EXPECT_EQ(api_.RequestsTo(kProbePath)[0].Header("x-api-key"), kApiKey);
}

TEST_F(GrafanaEnvironmentTest, EachKeyOfTheSectionTakesEffect) {
  // Padded past max_reply_bytes: the health check's profile.
  api_.Serve(kProbePath,
             {.body = replies::Profile({{"11", 0, ",\"padding\":\"" + std::string(10000, 'x') + "\""}})});
  ServeHistory("7", 3);  // past row_limit
  ServeHistory("8", 2);  // within row_limit, past history_cache_bytes (some 300 bytes an activity)
  ServeHistory("9", 1);  // within both
  const auto started = std::chrono::steady_clock::now();
  LaunchAsGrafana({{"GF_PLUGIN_API_RATE", "2"},
                   {"GF_PLUGIN_ROW_LIMIT", "2"},
                   {"GF_PLUGIN_MAX_REPLY_BYTES", "8192"},
                   {"GF_PLUGIN_HISTORY_CACHE_BYTES", "400"}});

  EXPECT_THAT(Health().message, HasSubstr("larger than the limit of 8192 bytes"));
  EXPECT_EQ(Query(WithKey(), "7").error,
            "unable to get activity history: the query would hold more than 2 rows, the row limit");
  // The history cache holds a history only within its bound.
  EXPECT_EQ(Query(WithKey(), "8").error, "");
  EXPECT_EQ(Metric("plugins_cache_held_activities"), 0);
  EXPECT_EQ(Query(WithKey(), "9").error, "");
  EXPECT_EQ(Metric("plugins_cache_held_activities"), 1);
  // Two requests a window: at least five to the web API (the probe, page 0 of three characters
  // and the manifest) cannot have gone out in less than two seconds.
  EXPECT_GE(api_.Requests().size(), 5U);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

// NO_PROXY is kept: an origin it names is reached directly, and the proxy sees nothing.
TEST_F(GrafanaEnvironmentTest, NoProxyNamesWhatIsReachedDirectly) {
  api_.Serve(kProbePath, {.body = replies::Profile({{"11", 0}})});
  LaunchWith({{"QELMIRA_API_ORIGIN", api_.Origin()},
              {"HTTPS_PROXY", proxy_.Url()},
              {"NO_PROXY", "127.0.0.1"},
              {"GF_PLUGIN_CA_FILE", api_.CaFile()}},
             /*inherit=*/false);
  EXPECT_EQ(Health().status, backend::HealthStatus::Ok);
  EXPECT_THAT(proxy_.Targets(), IsEmpty());
  EXPECT_EQ(api_.RequestsTo(kProbePath).size(), 1U);
}

}  // namespace
