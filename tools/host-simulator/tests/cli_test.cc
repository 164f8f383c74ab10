#include "tools/host-simulator/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hostsim::cli {
namespace {

using std::chrono::milliseconds;

// 2024-05-06T07:08:09Z
const std::chrono::system_clock::time_point kNow{milliseconds(1714979289000)};
constexpr std::int64_t kNowMs = 1714979289000;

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
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, expected);
  }
}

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

TEST(Parse, SeveralQueriesInOneCall) {
  auto plan = Parse(Words({"query", "--ref", "X", "--json", "{\"a\":1}", "--from", "now-7d", "--json",
                           "{\"b\":2}", "--to", "1000", "--ref", "Z", "--json", "{}", "--", "plugin"}),
                    kNow);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->steps.size(), 1U);
  const auto& queries = std::get<QueryCall>(plan->steps[0].call).queries;
  ASSERT_EQ(queries.size(), 3U);
  // A second --json without --ref starts the next query under an automatic ref ID.
  EXPECT_EQ(queries[0].refId, "X");
  EXPECT_EQ(queries[0].json, "{\"a\":1}");
  EXPECT_EQ(queries[1].refId, "B");
  EXPECT_EQ(queries[1].json, "{\"b\":2}");
  EXPECT_EQ(queries[2].refId, "Z");
  // The range holds from where it is given: the default "to" until --to, then 1000.
  EXPECT_EQ(queries[0].fromMs, kNowMs - 7 * 86'400'000);
  EXPECT_EQ(queries[0].toMs, kNowMs);
  EXPECT_EQ(queries[1].fromMs, kNowMs - 7 * 86'400'000);
  EXPECT_EQ(queries[1].toMs, 1000);
  EXPECT_EQ(queries[2].toMs, 1000);
  // Without a range the host's default of the last six hours.
  auto plain = Parse(Words({"query", "--json", "{}", "--plugin", "p"}), kNow);
  ASSERT_TRUE(plain);
  const auto& only = std::get<QueryCall>(plain->steps[0].call).queries.at(0);
  EXPECT_EQ(only.refId, "A");
  EXPECT_EQ(only.fromMs, kNowMs - 6 * 3'600'000);
}

TEST(Parse, SettingsHoldForTheCallsAfterThem) {
  auto plan = Parse(Words({"--json",
                           "--settings",
                           R"({"id":7,"uid":"u","lastUpdatedMs":5,"apiKey":"k","tenant":"t1"})",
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
                           "health",
                           "--",
                           "chroot",
                           "/root",
                           "/plugin"}),
                    kNow);
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_TRUE(plan->jsonOutput);
  EXPECT_THAT(plan->launch.command, testing::ElementsAre("chroot", "/root", "/plugin"));
  ASSERT_EQ(plan->steps.size(), 3U);
  const auto& first = plan->steps[0].settings;
  EXPECT_EQ(first.id, 7);
  EXPECT_EQ(first.uid, "u");
  EXPECT_EQ(first.lastUpdatedMs, 5);
  EXPECT_EQ(first.apiKey, "k");
  EXPECT_EQ(first.tenant, "t1");
  EXPECT_EQ(plan->steps[1].settings.lastUpdatedMs, 6);
  EXPECT_EQ(plan->steps[1].settings.tenant, "t2");
  EXPECT_EQ(plan->steps[1].settings.apiKey, "k");
  const auto& resource = std::get<ResourceCall>(plan->steps[1].call).resource;
  EXPECT_EQ(resource.path, "list-activity-modes");
  EXPECT_EQ(resource.method, "POST");
  EXPECT_EQ(resource.body, "{}");
  EXPECT_EQ(plan->steps[2].settings.lastUpdatedMs, 6);
}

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
