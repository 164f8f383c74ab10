// The process's settings: the grafana.ini section's keys as Grafana passes them, the development
// overrides over them, and the defaults in place of what cannot be used.
#include "pkg/plugin/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/log_capture.h"

namespace plugin {
namespace {

using ::testing::HasSubstr;

backend::environment::Reader Of(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
}

TEST(Settings, NothingSetGivesTheDefaults) {
  const Settings settings = ReadSettings(Of({}));
  EXPECT_EQ(settings.apiOrigin, "https://www.bungie.net");
  EXPECT_EQ(settings.searchOrigin, "https://elastic.destinytrialsreport.com");
  EXPECT_EQ(settings.apiRate, 20U);
  EXPECT_EQ(settings.maxReplyBytes, 268435456U);
  EXPECT_EQ(settings.rowLimit, 1'000'000U);
  EXPECT_EQ(settings.pagesInFlight, 8U);
  EXPECT_EQ(settings.historyCacheActivities, 500'000U);
  EXPECT_EQ(settings.caFile, "");
}

TEST(Settings, TheSectionsKeysAreReadAndTheDevelopmentOverridesWin) {
  const Settings section = ReadSettings(Of({{"GF_PLUGIN_API_RATE", "5"},
                                            {"GF_PLUGIN_MAX_REPLY_BYTES", "4096"},
                                            {"GF_PLUGIN_ROW_LIMIT", "300"},
                                            {"GF_PLUGIN_PAGES_IN_FLIGHT", "1"},
                                            {"GF_PLUGIN_HISTORY_CACHE_ACTIVITIES", "700"},
                                            {"GF_PLUGIN_CA_FILE", "/etc/qelmira/ca.pem"}}));
  EXPECT_EQ(section.apiRate, 5U);
  EXPECT_EQ(section.maxReplyBytes, 4096U);
  EXPECT_EQ(section.rowLimit, 300U);
  EXPECT_EQ(section.pagesInFlight, 1U);
  EXPECT_EQ(section.historyCacheActivities, 700U);
  EXPECT_EQ(section.caFile, "/etc/qelmira/ca.pem");

  const Settings overridden = ReadSettings(Of({{"GF_PLUGIN_ROW_LIMIT", "300"},
                                               {"QELMIRA_ROW_LIMIT", "40"},
                                               {"QELMIRA_API_RATE", "1000000"},
                                               {"QELMIRA_API_ORIGIN", "https://api.example.test/"},
                                               {"QELMIRA_SEARCH_ORIGIN", "https://search.example.test"}}));
  EXPECT_EQ(overridden.rowLimit, 40U);
  EXPECT_EQ(overridden.apiRate, 1000000U);
  EXPECT_EQ(overridden.apiOrigin, "https://api.example.test");
  EXPECT_EQ(overridden.searchOrigin, "https://search.example.test");
}

TEST(Settings, AValueThatCannotBeUsedIsLoggedByItsVariableAndTheDefaultStands) {
  testsupport::LogCapture log;
  const Settings settings = ReadSettings(Of({{"GF_PLUGIN_ROW_LIMIT", "0"},
                                             {"QELMIRA_MAX_REPLY_BYTES", "99999999999999999999"},
                                             {"GF_PLUGIN_MAX_REPLY_BYTES", "4096"},
                                             {"GF_PLUGIN_API_RATE", "fast"},
                                             {"QELMIRA_API_ORIGIN", "http://plain.example.test"}}));
  EXPECT_EQ(settings.rowLimit, 1'000'000U);
  // An override that cannot be used hides the section's key rather than fall back to it.
  EXPECT_EQ(settings.maxReplyBytes, 268435456U);
  EXPECT_EQ(settings.apiRate, 20U);
  EXPECT_EQ(settings.apiOrigin, "https://www.bungie.net");
  const std::string logged = log.All();
  for (const char* variable :
       {"GF_PLUGIN_ROW_LIMIT", "QELMIRA_MAX_REPLY_BYTES", "GF_PLUGIN_API_RATE", "QELMIRA_API_ORIGIN"}) {
    EXPECT_THAT(logged, HasSubstr(variable));
  }
  EXPECT_EQ(log.Lines().size(), 4U);
}

}  // namespace
}  // namespace plugin
