/*
 * Checks how command-line words become a plan of calls, with the clock held at one instant so that
 * relative times have exact answers. ParseTime is tried on single texts. Parse gets whole argument
 * lists, and its plan is read back step by step, each step with its own call and data source
 * settings. For refused input the error's message is compared too, since it is what tells a user
 * which word was wrong.
 */
#include "tools/host-simulator/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hostsim::cli {
namespace {

using std::chrono::milliseconds;

// 2024-05-06T07:08:09Z
const std::chrono::system_clock::time_point kNow{milliseconds(1714979289000)};
constexpr std::int64_t kNowMs = 1714979289000;

// Each case pairs a text with the epoch milliseconds it must give. An offset moves the clock that
// is passed in: now-6h is kNowMs - 21'600'000. Nanoseconds come down to whole milliseconds, a zone
// offset is taken out (09:08:09+02:00 is 07:08:09Z), and a time before 1970 is negative.
TEST(ParseTime, ReadsEachForm) {
  const std::pair<std::string, std::int64_t> cases[] = {
      {"now", kNowMs},
      {"now-7d", kNowMs - 7 * 86'400'000},
      {"now-6h", kNowMs - 6 * 3'600'000},
      {"now+30m", kNowMs + 30 * 60'000},
      {"now-2w", kNowMs - 2 * 604'800'000},
      {"1700000000123", 1700000000123},
      {"2024-05-06T07:08:09Z", kNowMs},
      {"2024-05-06T07:08:09.5Z", kNowMs + 500},
      {"2024-05-06T07:08:09.123456789Z", kNowMs + 123},
      {"2024-05-06T09:08:09+02:00", kNowMs},
      {"2024-05-06T02:38:09-04:30", kNowMs},
      {"1969-12-31T23:59:59Z", -1000},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto parsed = ParseTime(text, kNow);
    // ASSERT leaves the test here, because after a failure *parsed below has no value to read.
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, expected);
  }
}

// Apart from "yesterday" each text is close to a valid one: an offset without a unit, with an
// unknown unit or without a sign, a month 13, no zone, a zone without its colon, and 30 February,
// which fits the pattern but not the calendar.
TEST(ParseTime, RefusesMalformedTimes) {
  for (const std::string text : {"now-7", "now-7y", "now7d", "yesterday", "2024-13-01T00:00:00Z",
                                 "2024-05-06T07:08:09", "2024-05-06T07:08:09+0200", "2024-02-30T00:00:00Z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseTime(text, kNow));
  }
}

std::vector<std::string> Words(std::initializer_list<const char*> words) {
  return {words.begin(), words.end()};
}

// Options after a --json still count for that query: --from follows the first --json and yet sets
// its start, and --to follows the second and sets its end.
TEST(Parse, SeveralQueriesInOneCall) {
  auto plan =
      Parse(Words({"--plugin-id", "p", "query", "--ref", "X", "--json", "{\"a\":1}", "--from", "now-7d",
                   "--json", "{\"b\":2}", "--to", "1000", "--ref", "Z", "--json", "{}", "--", "plugin"}),
            kNow);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->steps.size(), 1U);
  const auto& queries = std::get<QueryCall>(plan->steps[0].call).queries;
  ASSERT_EQ(queries.size(), 3U);
  // A second --json without --ref starts the next query under an automatic ref ID.
  EXPECT_EQ(queries[0].refId, "X");
  EXPECT_EQ(queries[0].json, "{\"a\":1}");
  // Automatic refs go by position: the second query is B although none was called A.
  EXPECT_EQ(queries[1].refId, "B");
  EXPECT_EQ(queries[1].json, "{\"b\":2}");
  EXPECT_EQ(queries[2].refId, "Z");
  // The range holds from where it is given: the default "to" until --to, then 1000.
  EXPECT_EQ(queries[0].timeRange, RangeMs(kNowMs - 7 * 86'400'000, kNowMs));
  // The start carries over from the first query while the end is now 1000. That puts from after
  // to, and Parse passes the pair on as given.
  EXPECT_EQ(queries[1].timeRange, RangeMs(kNowMs - 7 * 86'400'000, 1000));
  EXPECT_EQ(queries[2].timeRange.to, RangeMs(0, 1000).to);
  EXPECT_EQ(queries[0].maxDataPoints, 1000);
  EXPECT_EQ(queries[0].interval, std::chrono::seconds(1));
  // Without a range the host's default of the last six hours.
  auto plain = Parse(Words({"--plugin-id", "p", "query", "--json", "{}", "--plugin", "p"}), kNow);
  ASSERT_TRUE(plain);
  const auto& only = std::get<QueryCall>(plain->steps[0].call).queries.at(0);
  EXPECT_EQ(only.refId, "A");
  EXPECT_EQ(only.timeRange, RangeMs(kNowMs - 6 * 3'600'000, kNowMs));
}

// Each step keeps the settings as they stood for its call. The first health sees lastUpdatedMs 5
// and tenant t1; --updated-ms and --tenant then change them for the resource call, and the
// --secure after that reaches just the last health.
TEST(Parse, SettingsHoldForTheCallsAfterThem) {
  auto plan =
      Parse(Words({"--json",
                   "--plugin-id",
                   "some-datasource",
                   "--plugin-version",
                   "2.0.0",
                   "--secure-key",
                   "apiKey",
                   "--settings",
                   R"({"id":7,"uid":"u","lastUpdatedMs":5,"secureJsonData":{"apiKey":"k"},"tenant":"t1"})",
                   "health",
                   "--updated-ms",
                   "6",
                   "--tenant",
                   "t2",
                   "resource",
                   "--path",
                   "list-activity-modes",
                   "--method",
                   "POST",
                   "--body",
                   "{}",
                   "--secure",
                   "apiKey=",
                   "health",
                   "--",
                   "chroot",
                   "/root",
                   "/plugin"}),
            kNow);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(plan->jsonOutput);
  EXPECT_THAT(plan->launch.command, testing::ElementsAre("chroot", "/root", "/plugin"));
  EXPECT_EQ(plan->launch.plugin.id, "some-datasource");
  EXPECT_EQ(plan->launch.plugin.version, "2.0.0");
  ASSERT_EQ(plan->steps.size(), 3U);
  const auto& first = plan->steps[0].source;
  EXPECT_EQ(first.settings.id, 7);
  EXPECT_EQ(first.settings.uid, "u");
  EXPECT_EQ(first.settings.updated.time_since_epoch(), milliseconds(5));
  EXPECT_EQ(first.settings.decryptedSecureJsonData, (std::map<std::string, std::string>{{"apiKey", "k"}}));
  EXPECT_EQ(first.tenant, "t1");
  const auto& second = plan->steps[1].source;
  EXPECT_EQ(second.settings.updated.time_since_epoch(), milliseconds(6));
  EXPECT_EQ(second.tenant, "t2");
  // The key from --settings survives the two changes above, and the later apiKey= does not reach
  // back to this step.
  EXPECT_EQ(second.settings.decryptedSecureJsonData.at("apiKey"), "k");
  const auto& resource = std::get<ResourceCall>(plan->steps[1].call).resource;
  EXPECT_EQ(resource.path, "list-activity-modes");
  EXPECT_EQ(resource.method, "POST");
  EXPECT_EQ(resource.body, "{}");
  EXPECT_EQ(plan->steps[2].source.settings.updated.time_since_epoch(), milliseconds(6));
  // An empty secure value is not sent.
  EXPECT_TRUE(plan->steps[2].source.settings.decryptedSecureJsonData.empty());
}

// The reasons also fix an order among the checks: a bare health has neither plugin nor id and must
// name the missing plugin, and a bad value is reported even where the plugin id is missing too.
// Secure names are compared with case, so apikey does not match a declared apiKey.
TEST(Parse, ReportsUsageErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {Words({"health"}), "no plugin given"},
      {Words({"hello", "--", "p"}), "unknown argument \"hello\""},
      {Words({"raw-size", "--", "p"}), "raw-size needs a number"},
      {Words({"wait"}), "wait needs a value"},
      {Words({"--settings", "{\"id\":\"one\"}", "--", "p"}), "\"id\" must be an integer"},
      {Words({"--settings", "{\"colour\":1}", "--", "p"}), "unknown key \"colour\""},
      {Words({"--settings", "[1]", "--", "p"}), "must be a JSON object"},
      {Words({"query", "--from", "soon", "--", "p"}), "not a time"},
      {Words({"--env", "NOVALUE", "--", "p"}), "NAME=VALUE"},
      {Words({"health", "--", "p"}), "no plugin id given"},
      {Words({"--plugin-id", "p", "--secure", "apiKey=k", "health", "--", "p"}),
       "secure setting \"apiKey\" is not one of the plugin's"},
      {Words({"--plugin-id", "p", "--secure-key", "apiKey", "--secure", "apikey=k", "health", "--", "p"}),
       "secure setting \"apikey\" is not one of the plugin's"},
      {Words({"--settings", R"({"secureJsonData":{"apiKey":1}})", "--", "p"}), "must be an object of texts"},
  };
  for (const auto& [args, reason] : cases) {
    SCOPED_TRACE(reason);
    auto plan = Parse(args, kNow);
    ASSERT_FALSE(plan);
    EXPECT_THAT(plan.error().message, testing::HasSubstr(reason));
  }
}

}  // namespace
}  // namespace hostsim::cli
