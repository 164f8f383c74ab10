// The process's settings: the grafana.ini section's keys as Grafana passes them, the development
// overrides over them, and the defaults in place of what cannot be used.
#include "pkg/plugin/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/log_capture.h"

namespace plugin {
namespace {

using ::testing::HasSubstr;

// Stands in for the process environment: a variable missing from the map and one set to an empty
// text both read as unset. The map is moved into the returned reader, which therefore owns it and
// may outlive the call.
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
  // Sizes are in bytes: 128U << 20 is 134217728, or 128 MiB.
  EXPECT_EQ(settings.historyCacheBytes, 128U << 20);
  EXPECT_EQ(settings.caFile, "");
  EXPECT_EQ(settings.store.cacheDir, "");
  EXPECT_EQ(settings.store.cacheMaxBytes, 512ull << 20);
}

TEST(Settings, TheSectionsKeysAreReadAndTheDevelopmentOverridesWin) {
  // Each value differs from its default, so a key that is not read shows up as the default in the
  // checks below.
  const Settings section = ReadSettings(Of({{"GF_PLUGIN_API_RATE", "5"},
                                            {"GF_PLUGIN_MAX_REPLY_BYTES", "4096"},
                                            {"GF_PLUGIN_ROW_LIMIT", "300"},
                                            {"GF_PLUGIN_PAGES_IN_FLIGHT", "1"},
                                            {"GF_PLUGIN_HISTORY_CACHE_BYTES", "700"},
                                            {"GF_PLUGIN_CA_FILE", "/etc/qelmira/ca.pem"},
                                            {"GF_PLUGIN_CACHE_DIR", "/var/cache/qelmira"},
                                            {"GF_PLUGIN_CACHE_MAX_BYTES", "1048576"}}));
  EXPECT_EQ(section.apiRate, 5U);
  EXPECT_EQ(section.maxReplyBytes, 4096U);
  EXPECT_EQ(section.rowLimit, 300U);
  EXPECT_EQ(section.pagesInFlight, 1U);
  EXPECT_EQ(section.historyCacheBytes, 700U);
  EXPECT_EQ(section.caFile, "/etc/qelmira/ca.pem");
  EXPECT_EQ(section.store.cacheDir, "/var/cache/qelmira");
  EXPECT_EQ(section.store.cacheMaxBytes, 1048576U);

  // The row limit is set under both prefixes, and 40 has to win over 300. The API rate is set only
  // as an override, which must work without the section's key.
  const Settings overridden = ReadSettings(Of({{"GF_PLUGIN_ROW_LIMIT", "300"},
                                               {"QELMIRA_ROW_LIMIT", "40"},
                                               {"QELMIRA_API_RATE", "1000000"},
                                               {"QELMIRA_API_ORIGIN", "https://api.example.test/"},
                                               {"QELMIRA_SEARCH_ORIGIN", "https://search.example.test"}}));
  EXPECT_EQ(overridden.rowLimit, 40U);
  // A rate far above the default of 20 is taken as given, not capped.
  EXPECT_EQ(overridden.apiRate, 1000000U);
  // The trailing slash of the origin is dropped; the search origin, given without one, stays as it
  // is.
  EXPECT_EQ(overridden.apiOrigin, "https://api.example.test");
  EXPECT_EQ(overridden.searchOrigin, "https://search.example.test");
}

TEST(Settings, AValueThatCannotBeUsedIsLoggedByItsVariableAndTheDefaultStands) {
  // Has to exist before ReadSettings runs, as the lines are logged during that call.
  testsupport::LogCapture log;
  // Five values are unusable, each in its own way: a zero limit, a number past 64 bits (the
  // largest is 18446744073709551615), a word for a rate, an origin that is not https, and a word
  // for a byte bound.
  const Settings settings = ReadSettings(Of({{"GF_PLUGIN_ROW_LIMIT", "0"},
                                             {"QELMIRA_MAX_REPLY_BYTES", "99999999999999999999"},
                                             {"GF_PLUGIN_MAX_REPLY_BYTES", "4096"},
                                             {"GF_PLUGIN_API_RATE", "fast"},
                                             {"QELMIRA_API_ORIGIN", "http://plain.example.test"},
                                             {"GF_PLUGIN_CACHE_DIR", "/var/cache/qelmira"},
                                             {"GF_PLUGIN_CACHE_MAX_BYTES", "lots"}}));
  EXPECT_EQ(settings.rowLimit, 1'000'000U);
  // An override that cannot be used hides the section's key rather than fall back to it.
  EXPECT_EQ(settings.maxReplyBytes, 268435456U);
  EXPECT_EQ(settings.apiRate, 20U);
  EXPECT_EQ(settings.apiOrigin, "https://www.bungie.net");
  // A bound that cannot be used leaves the folder as set.
  EXPECT_EQ(settings.store.cacheDir, "/var/cache/qelmira");
  EXPECT_EQ(settings.store.cacheMaxBytes, 512ull << 20);
  const std::string logged = log.All();
  for (const char* variable : {"GF_PLUGIN_ROW_LIMIT", "QELMIRA_MAX_REPLY_BYTES", "GF_PLUGIN_API_RATE",
                               "QELMIRA_API_ORIGIN", "GF_PLUGIN_CACHE_MAX_BYTES"}) {
    EXPECT_THAT(logged, HasSubstr(variable));
  }
  // One line for each unusable value. The folder, which is usable, and the hidden 4096 add none.
  EXPECT_EQ(log.Lines().size(), 5U);
}

// The store is opened where it can be, and otherwise the plugin goes on from memory after one
// warn line saying why; "off" is no fault and says nothing.
TEST(Settings, TheProcessStoreOpensOrOneWarnLineSaysWhy) {
  std::string made = "/tmp/qelmira-settings-test-XXXXXX";
  // mkdtemp writes the chosen name over the six X's in place, so the path is taken from the string
  // only afterwards.
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const std::filesystem::path folder = made;
  // The link may dangle until the next line makes its target. By the time the store is opened it
  // leads to a real folder, so the refusal is about the link itself.
  std::filesystem::create_symlink(folder / "real", folder / "link");
  std::filesystem::create_directory(folder / "real");
  struct Case {
    std::string cacheDir;
    bool opens;
    std::string why;  // in the one warn line; empty: no line
  };
  const Case cases[] = {
      {(folder / "store").string(), true, ""},
      {"off", false, ""},
      {(folder / "link").string(), false, "symbolic link"},
      {"relative/folder", false, "absolute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cacheDir);
    // A new capture for each case, so that the line counts start from zero.
    testsupport::LogCapture log;
    const auto opened = OpenProcessStore({.cacheDir = c.cacheDir});
    EXPECT_EQ(opened != nullptr, c.opens);
    // Covers both silent outcomes: a store that opened and one turned off.
    if (c.why.empty()) {
      EXPECT_EQ(log.Lines().size(), 0U);
    } else {
      ASSERT_EQ(log.Lines().size(), 1U);
      EXPECT_THAT(log.All(), HasSubstr("serving from memory"));
      EXPECT_THAT(log.All(), HasSubstr(c.why));
    }
    // Closed before the next case and before the folder under it is removed.
    if (opened) opened->Close();
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace plugin
