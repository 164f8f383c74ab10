/*
 * Reads the plugin's metrics the way a scraper does: a test changes counters, gauges or upstream
 * requests, then Scrape collects the text, parses it and looks samples up by name and label set.
 * The metrics live for the whole process and are not reset between tests. The tests expect
 * absolute values, so they depend on what has already been counted: the check for zeros has to
 * come before the test that increments the same families.
 */
#include <gtest/gtest.h>

#include "backend/metrics.h"
#include "tests/support/prometheus_text.h"

namespace backend::metrics {
namespace {

// Uses EXPECT because a fatal assertion cannot return from a function with a result. After a
// failure the fallbacks still yield an exposition, so the caller goes on and its own lookups fail
// as well.
testsupport::Exposition Scrape() {
  const auto text = CollectAll();
  EXPECT_TRUE(text) << text.error().message;
  auto parsed = testsupport::ParsePrometheusText(text.value_or(""));
  EXPECT_TRUE(parsed) << parsed.error().message << "\n" << text.value_or("");
  return parsed.value_or(testsupport::Exposition{});
}

// A missing family ends this helper but not the test that called it, so the value checks after it
// still run.
void ExpectTypes(const testsupport::Exposition& scraped, const std::map<std::string, std::string>& expected) {
  for (const auto& [name, type] : expected) {
    ASSERT_TRUE(scraped.types.contains(name)) << name;
    EXPECT_EQ(scraped.types.at(name), type) << name;
  }
}

// Families without labels show from zero; labelled ones once a label set is used.
TEST(PluginMetrics, UnlabelledFamiliesShowBeforeFirstUse) {
  const auto scraped = Scrape();
  ExpectTypes(scraped, {
                           {"process_cpu_seconds_total", "counter"},
                           {"process_resident_memory_bytes", "gauge"},
                           {"plugins_active_instances", "gauge"},
                           {"plugins_upstream_throttle_waits_total", "counter"},
                           {"plugins_definition_fills_total", "counter"},
                           {"plugins_definition_fill_failures_total", "counter"},
                           {"plugins_cache_hits_total", "counter"},
                           {"plugins_cache_held_activities", "gauge"},
                       });
  // A true zero, not a missing sample: the family is exported before anything has counted.
  EXPECT_EQ(scraped.Value("plugins_definition_fills_total"), 0);
  EXPECT_EQ(scraped.Value("plugins_active_instances"), 0);
}

TEST(PluginMetrics, NamedCountsReachTheScrape) {
  ThrottleWaits().Increment();
  DefinitionFills().Increment(2);
  DefinitionFillFailures().Increment();
  CacheHits().Increment(3);
  // Set and Decrement act on one gauge, so 250 - 50 leaves the 200 expected below.
  HeldActivities().Set(250);
  HeldActivities().Decrement(50);
  ActiveInstances().Increment();

  const auto scraped = Scrape();
  EXPECT_EQ(scraped.Value("plugins_upstream_throttle_waits_total"), 1);
  EXPECT_EQ(scraped.Value("plugins_definition_fills_total"), 2);
  EXPECT_EQ(scraped.Value("plugins_definition_fill_failures_total"), 1);
  EXPECT_EQ(scraped.Value("plugins_cache_hits_total"), 3);
  EXPECT_EQ(scraped.Value("plugins_cache_held_activities"), 200);
  EXPECT_EQ(scraped.Value("plugins_active_instances"), 1);
}

// An UpstreamRequest is in flight from construction to destruction, and Answered records its code
// and size. The inner scope ends all three requests before the second scrape. The one that never
// got an answer is then counted under the code "error".
TEST(PluginMetrics, UpstreamRequestsCountByEndpointAndCodeAndLeaveFlightWhenDone) {
  {
    UpstreamRequest first(kEndpointQueryData);
    UpstreamRequest second(kEndpointQueryData);
    UpstreamRequest health(kEndpointCheckHealth);
    // Both query requests are alive here, and the health request is counted under its own
    // endpoint.
    EXPECT_EQ(Scrape().Value("plugins_datasource_request_in_flight", R"(endpoint="queryData")"), 2);
    first.Answered(200, 1000);
    first.Answered(200, 1000);  // counted once
    second.Answered(429, 20);
    // `health` ends unanswered: a transport failure or an ended call.
  }
  const auto scraped = Scrape();
  ExpectTypes(scraped, {{"plugins_datasource_request_total", "counter"},
                        {"plugins_datasource_request_duration_seconds", "histogram"},
                        {"plugins_datasource_response_size_bytes", "histogram"},
                        {"plugins_datasource_request_in_flight", "gauge"}});
  EXPECT_EQ(scraped.Value("plugins_datasource_request_in_flight", R"(endpoint="queryData")"), 0);
  EXPECT_EQ(scraped.Value("plugins_datasource_request_in_flight", R"(endpoint="checkHealth")"), 0);
  EXPECT_EQ(scraped.Value("plugins_datasource_request_total", R"(code="200",endpoint="queryData")"), 1);
  EXPECT_EQ(scraped.Value("plugins_datasource_request_total", R"(code="429",endpoint="queryData")"), 1);
  EXPECT_EQ(scraped.Value("plugins_datasource_request_total", R"(code="error",endpoint="checkHealth")"), 1);
  // Summed over the label sets: the two answered requests and the unanswered one each have a
  // duration.
  EXPECT_EQ(scraped.Sum("plugins_datasource_request_duration_seconds_count"), 3);
  // The SDK's buckets: the first bound is 5 ms, the last finite one 100 s.
  EXPECT_TRUE(scraped.Value("plugins_datasource_request_duration_seconds_bucket",
                            R"(code="200",endpoint="queryData",le="0.005")"));
  // Histogram buckets are cumulative, so the 100 s bucket holds the single request with code 200
  // however fast it was.
  EXPECT_EQ(scraped.Value("plugins_datasource_request_duration_seconds_bucket",
                          R"(code="200",endpoint="queryData",le="100")"),
            1);
  // 1000 + 20 bytes. Had the repeated answer been counted, the sum would be 2020.
  EXPECT_EQ(scraped.Value("plugins_datasource_response_size_bytes_sum", R"(endpoint="queryData")"), 1020);
  EXPECT_EQ(
      scraped.Value("plugins_datasource_response_size_bytes_bucket", R"(endpoint="queryData",le="1024")"), 2);
  // Of the sizes 1000 and 20, both are within 1024 but just the smaller is within 512.
  EXPECT_EQ(
      scraped.Value("plugins_datasource_response_size_bytes_bucket", R"(endpoint="queryData",le="512")"), 1);
  // A request without an answer has no response size, so the endpoint adds nothing to this
  // histogram.
  EXPECT_EQ(scraped.Sum("plugins_datasource_response_size_bytes_count", {R"(endpoint="checkHealth")"}), 0);
}

// Guards the checks above: a reader that let malformed text through would make a successful Scrape
// mean little.
TEST(PrometheusTextReader, RejectsWhatAScraperWould) {
  for (const std::string_view text : {
           "a_total 1\n",                      // no TYPE
           "# TYPE a counter\na{x=\"1\" 1\n",  // unterminated labels
           "# TYPE a counter\na 1x\n",         // bad value
           "# TYPE a counter\na 1\na 2\n",     // repeated sample
           "# TYPE a widget\na 1\n",           // unknown type
       }) {
    EXPECT_FALSE(testsupport::ParsePrometheusText(text)) << text;
  }
  // A well-formed counterpart, with an escaped quote inside a label value and an infinite sample
  // value.
  EXPECT_TRUE(testsupport::ParsePrometheusText("# HELP a x\n# TYPE a gauge\na{b=\"q\\\"\"} +Inf\n"));
}

}  // namespace
}  // namespace backend::metrics
