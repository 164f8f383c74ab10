/*
 * Checks the process metrics at two levels. ParseProcessStat gets fixed stat text with a chosen
 * tick rate, page size and boot time, so its results can be worked out by hand.
 * CollectProcessMetrics reads the running test process, so its output goes through a small
 * exposition parser and is held to types and plausible ranges instead of exact values.
 */
#include "backend/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>

namespace backend::metrics {
namespace {

// Fields 3.. of stat(5): state, then 10 others, utime 250, stime 150, 6 others,
// starttime 1000, vsize 8192000, rss 300 pages, and the rest.
constexpr std::string_view kStatTail =
    " S 1 1 1 0 -1 4194304 99 0 0 0 250 150 0 0 20 0 1 0 1000 8192000 300 18446744073709551615 1 2 3\n";

// The command name may itself hold blanks and parentheses, so fields can be counted only from the
// last ")". At 100 ticks a second, 250 + 150 ticks give 4 s of CPU time and a start at tick 1000
// lies 10 s after boot; 300 pages of 4096 bytes are resident.
TEST(ProcessStat, ReadsTheFieldsAfterACommandNameWithBlanksAndParentheses) {
  const std::string stat = "4242 (odd) name (x)" + std::string(kStatTail);
  const auto metrics = ParseProcessStat(stat, 100, 4096, 1'700'000'000).value();
  EXPECT_DOUBLE_EQ(metrics.cpuSeconds, 4.0);
  EXPECT_DOUBLE_EQ(metrics.virtualBytes, 8192000);
  EXPECT_DOUBLE_EQ(metrics.residentBytes, 300.0 * 4096);
  EXPECT_DOUBLE_EQ(metrics.startTimeSeconds, 1'700'000'010);
}

TEST(ProcessStat, RejectsMalformedText) {
  std::string notANumber = "4242 (x)" + std::string(kStatTail);
  // The first "250" in the text is the utime field, so the damage lands in a number the parser
  // needs.
  notANumber.replace(notANumber.find("250"), 3, "2x0");
  // In turn: no parentheses around the name, too few fields after it, and a field that is not a
  // number.
  for (const std::string& stat :
       {std::string("4242 no name S 1 2 3"), std::string("4242 (x) S 1 1 1"), notANumber}) {
    EXPECT_FALSE(ParseProcessStat(stat, 100, 4096, 0)) << stat;
  }
}

// name -> (type, value) of each sample, checking that HELP and TYPE precede it.
std::map<std::string, std::pair<std::string, double>> ParseExposition(const std::string& text) {
  // Takes the first word of a sample line as its whole name, which suits samples without labels.
  std::map<std::string, std::pair<std::string, double>> samples;
  std::istringstream lines(text);
  std::string help;
  std::string type;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    std::string name;
    words >> first;
    if (first == "#") {
      std::string kind;
      words >> kind >> name;
      (kind == "HELP" ? help : type) = name;
      if (kind == "TYPE") {
        // Creates the entry with its type; the sample line that follows fills in the value.
        words >> samples[name].first;
      }
      continue;
    }
    EXPECT_EQ(help, first) << "no HELP before " << first;
    EXPECT_EQ(type, first) << "no TYPE before " << first;
    double value = -1;
    words >> value;
    EXPECT_FALSE(words.fail()) << line;
    samples[first].second = value;
  }
  return samples;
}

TEST(ProcessMetricsText, HasEveryProcessMetricWithPlausibleValues) {
  const auto text = CollectProcessMetrics().value();
  const auto samples = ParseExposition(text);

  const std::map<std::string, std::string> expectedTypes{
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
      {"process_start_time_seconds", "gauge"},
  };
  // Equal sizes, together with the lookup of each expected name below, mean that no unexpected
  // metric is present either.
  ASSERT_EQ(samples.size(), expectedTypes.size()) << text;
  for (const auto& [name, type] : expectedTypes) {
    ASSERT_TRUE(samples.contains(name)) << name;
    EXPECT_EQ(samples.at(name).first, type) << name;
    EXPECT_GE(samples.at(name).second, 0) << name;
  }
  EXPECT_GT(samples.at("process_resident_memory_bytes").second, 0);
  EXPECT_GE(samples.at("process_virtual_memory_bytes").second,
            samples.at("process_resident_memory_bytes").second);
  EXPECT_GE(samples.at("process_open_fds").second, 3);  // at least the standard streams
  EXPECT_GE(samples.at("process_max_fds").second, samples.at("process_open_fds").second);

  const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = samples.at("process_start_time_seconds").second;
  // The five seconds leave room for a computed start time that runs slightly ahead of the clock.
  EXPECT_LE(started, now + 5);
  EXPECT_GT(started, now - 3600);  // this test process is younger than an hour
}

}  // namespace
}  // namespace backend::metrics
