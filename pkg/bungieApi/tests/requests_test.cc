// Profile, manifest, definition-table and character requests, and the envelope rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/console.h"
#include "pkg/bungieApi/tests/helpers.h"

namespace bungieApi {
namespace {

using testing::CapturedLog;
using testing::ClientOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Json;
using testing::kApiKey;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using testsupport::HttpsDouble;

constexpr std::string_view kProfilePath = "/Platform/Destiny2/2/Profile/4611686018/";
constexpr std::string_view kManifestPath = "/Platform/Destiny2/Manifest/";

// Each component becomes a parameter of its own, so 100 and 200 give components=100&components=200
// rather than one joined value. An empty list leaves the parameter out altogether.
TEST(RequestProfileRaw, SendsComponentsInTheOrderGiven) {
  HttpsDouble server;
  server.Serve(std::string(kProfilePath), Json(replies::Envelope("{}")));
  const BungieAPI client = ClientOf(server);
  const std::array<std::int64_t, 2> twoComponents{100, 200};
  ASSERT_TRUE(client.RequestProfileRaw(backend::Context{}, 2, "4611686018", twoComponents));
  ASSERT_TRUE(client.RequestProfileRaw(backend::Context{}, 2, "4611686018", {}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].query, "_cacheBust=1700000000&components=100&components=200");
  EXPECT_EQ(requests[1].query, "_cacheBust=1700000000");
  // The key travels in a header; the exact query comparisons above show that it is not in the URL.
  EXPECT_EQ(requests[0].Header("x-api-key"), std::string(kApiKey));
}

// Unescaped, the slash would split the id into two segments and the question mark would start the
// query. The reply is served under the escaped path, so the request succeeds only if both
// characters were encoded.
TEST(RequestProfileRaw, KeepsAnIdWithASlashInOneSegment) {
  HttpsDouble server;
  server.Serve("/Platform/Destiny2/2/Profile/a%2Fb%3Fc/", Json(replies::Envelope("{}")));
  const BungieAPI client = ClientOf(server);
  auto envelope = client.RequestProfileRaw(backend::Context{}, 2, "a/b?c", {});
  ASSERT_TRUE(envelope) << envelope.error().message;
}

// ErrorStatus alone decides: code 99 with "Success" passes, code 1 with "success" fails. The value
// is matched by case but the field name is not, as "errorstatus" is accepted. Bodies of {} and
// null have neither status nor message and fail with ": ", the two empty texts around the
// separator.
TEST(RequestProfileRaw, AcceptsOnlyExactlySuccess) {
  struct Case {
    std::string body;
    std::optional<std::string> failure;  // none: success
  };
  const std::vector<Case> cases = {
      {R"({"Response":{},"ErrorCode":1,"ErrorStatus":"Success","Message":"Ok"})", std::nullopt},
      {R"({"Response":{},"ErrorCode":99,"ErrorStatus":"Success","Message":"Ok"})", std::nullopt},
      {R"({"errorstatus":"Success"})", std::nullopt},
      {R"({"ErrorCode":1,"ErrorStatus":"success","Message":"Ok"})", "success: Ok"},
      {R"({"ErrorCode":1601,"ErrorStatus":"DestinyAccountNotFound","Message":"We couldn't find it."})",
       "DestinyAccountNotFound: We couldn't find it."},
      {"{}", ": "},
      {"null", ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    HttpsDouble server;
    server.Serve(std::string(kProfilePath), Json(c.body));
    auto envelope = ClientOf(server).RequestProfileRaw(backend::Context{}, 2, "4611686018", {});
    if (c.failure) {
      ASSERT_FALSE(envelope);
      EXPECT_EQ(envelope.error().message, *c.failure);
    } else {
      EXPECT_TRUE(envelope) << envelope.error().message;
    }
  }
}

// The envelope reports success, so the failure can come only from decoding the profile. 1.0 is a
// valid JSON number, but classType takes only one written as an integer.
TEST(RequestProfile, FailsOnBodiesThatDoNotDecode) {
  HttpsDouble server;
  server.Serve(std::string(kProfilePath),
               Json(replies::Envelope(R"({"characters":{"data":{"12":{"classType":1.0}}}})")));
  auto profile = ClientOf(server).RequestProfile(backend::Context{}, 2, "4611686018", {});
  EXPECT_FALSE(profile);
}

// ---- Characters ---------------------------------------------------------------------------------

std::string ProfileWithCharacters(std::string_view characters) {
  // The argument goes in as raw JSON, not as a quoted string, so a test can pass an object whose
  // data map is filled, empty, null or absent.
  return replies::Envelope(R"({"characters":)" + std::string(characters) + "}");
}

// Class types 0, 1 and 2 have names; others, here 3 and 7, come back as "Unknown" rather than
// being dropped or failing the call. The rows are compared in no particular order, so callers
// should not read meaning into the order of the characters.
TEST(RequestCharacterDescriptions, NamesEachCharactersClass) {
  HttpsDouble server;
  server.Serve(std::string(kProfilePath), Json(ProfileWithCharacters(R"({"data":{
                 "11":{"classType":0},"12":{"classType":1},"13":{"classType":2},
                 "14":{"classType":3},"15":{"classType":7}},"privacy":1})")));
  auto items = ClientOf(server).RequestCharacterDescriptions(backend::Context{}, 2, "4611686018");
  ASSERT_TRUE(items) << items.error().message;
  // Id and description are paired so that a right name on the wrong character fails the
  // comparison.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& item : *items) rows.emplace_back(item.CharacterId, item.Description);
  EXPECT_THAT(rows, UnorderedElementsAre(std::pair{"11", "Titan"}, std::pair{"12", "Hunter"},
                                         std::pair{"13", "Warlock"}, std::pair{"14", "Unknown"},
                                         std::pair{"15", "Unknown"}));
  // The caller passes no component list; the method itself asks for component 200 and nothing
  // else.
  EXPECT_THAT(server.Requests().at(0).Values("components"), ElementsAre("200"));
}

// A data map that is absent or null gives a warning, while one that is present but empty is an
// ordinary answer and gives none. In all three cases the call succeeds with an empty list, so the
// log is the only place where the difference shows.
TEST(RequestCharacterDescriptions, WarnsOnlyWhenTheDataMapIsMissing) {
  struct Case {
    std::string characters;
    bool warned;
  };
  const std::vector<Case> cases = {
      {R"({"privacy":2})", true},
      {R"({"data":null,"privacy":2})", true},
      {R"({"data":{},"privacy":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.characters);
    // Each case captures its own log, so a warning from an earlier case cannot meet or break the
    // expectations of a later one.
    CapturedLog log;
    HttpsDouble server;
    server.Serve(std::string(kProfilePath), Json(ProfileWithCharacters(c.characters)));
    auto items = ClientOf(server).RequestCharacterDescriptions(backend::Context{}, 2, "4611686018");
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_THAT(*items, IsEmpty());
    const std::string logged = log.All();
    if (c.warned) {
      EXPECT_THAT(logged, HasSubstr(R"("@level":"warn")"));
      EXPECT_THAT(logged, HasSubstr(R"("@message":"Characters data in profile response is empty")"));
      // The decoded profile as a JSON object, not as quoted text.
      EXPECT_THAT(logged, HasSubstr(R"("profile":{)"));
      // The privacy value comes from the served body, which shows that the entry carries the
      // decoded contents and not just an empty object.
      EXPECT_THAT(logged, HasSubstr(R"("privacy":2)"));
    } else {
      EXPECT_THAT(logged, Not(HasSubstr("Characters data")));
    }
  }
}

// The caller gets the error unchanged, and the same text goes to the log together with the
// membership id, so the entry can be matched to the account it concerns.
TEST(RequestCharacterDescriptions, LogsAFailedProfileRequest) {
  CapturedLog log;
  HttpsDouble server;
  server.Serve(std::string(kProfilePath),
               Json(R"({"ErrorCode":5,"ErrorStatus":"SystemDisabled","Message":"Maintenance."})"));
  auto items = ClientOf(server).RequestCharacterDescriptions(backend::Context{}, 2, "4611686018");
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().message, "SystemDisabled: Maintenance.");
  const auto lines = log.Lines();
  // Only the last entry is checked, so the failure has to be the final thing the call logs.
  const std::string& entry = lines.back();
  EXPECT_THAT(entry, HasSubstr(R"("@level":"error")"));
  EXPECT_THAT(entry, HasSubstr(R"("@message":"Error requesting profile")"));
  EXPECT_THAT(entry, HasSubstr(R"("error":"SystemDisabled: Maintenance.")"));
  EXPECT_THAT(entry, HasSubstr(R"("membershipId":"4611686018")"));
  // This looks through the whole log rather than the last entry, because the key must not show up
  // in any line written along the way.
  EXPECT_THAT(log.All(), Not(HasSubstr(kApiKey)));
}

// ---- Manifest and definition tables --------------------------------------------------------------

std::string ManifestNaming(std::string_view contentPaths) {
  // The paths are spliced in as raw JSON, an object keyed first by language and then by table
  // name.
  return replies::Envelope(R"({"version":"1","jsonWorldComponentContentPaths":)" + std::string(contentPaths) +
                           "}");
}

// The table takes two requests: the manifest first, then the path it lists for the table under
// "en", even though "de" comes earlier. That path is resolved against the API origin. The second
// reply is a bare table without an envelope, so no ErrorStatus is asked of it.
TEST(RequestDefinitionTable, FetchesTheTableTheManifestNames) {
  HttpsDouble server;
  server.Serve(std::string(kManifestPath),
               Json(ManifestNaming(R"({"de":{"DestinyActivityDefinition":"/de.json"},
                                       "en":{"DestinyActivityDefinition":"/common/en/Activity-1.json"}})")));
  server.Serve("/common/en/Activity-1.json", Json(R"({"1":{"displayProperties":{"name":"A"}}})"));
  const BungieAPI client = ClientOf(server);
  auto table = client.RequestDefinitionTable(backend::Context{}, "DestinyActivityDefinition");
  ASSERT_TRUE(table) << table.error().message;
  // The table comes back as the text that was served, not decoded and written anew.
  EXPECT_EQ(*table, R"({"1":{"displayProperties":{"name":"A"}}})");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].path, "/common/en/Activity-1.json");
  // The content path gets the API key too, just as the Platform paths do.
  EXPECT_EQ(requests[1].Header("x-api-key"), std::string(kApiKey));
}

// Both an error envelope and an undecodable body stop the call after the manifest request. Besides
// returning the error, the client prints a line to standard output, which is why the test captures
// it.
TEST(RequestDefinitionTable, AManifestErrorFailsWithTheConsoleLine) {
  // An empty message means that the call must fail but its text is left open, as the wording of a
  // decoding error belongs to the JSON reader.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ErrorCode":5,"ThrottleSeconds":0,"ErrorStatus":"SystemDisabled","Message":"Down."})",
       "SystemDisabled: Down."},
      {"<html>502</html>", ""},  // a body that does not decode: the reader's message
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    HttpsDouble server;
    server.Serve(std::string(kManifestPath), Json(body));
    // A client that went on with an empty table path would ask the origin for "/" and find a page
    // there. The request count below would then be 2.
    server.Serve("/", Json("home page"));
    ::testing::internal::CaptureStdout();
    auto table = ClientOf(server).RequestDefinitionTable(backend::Context{}, "DestinyActivityDefinition");
    // The capture ends before the first assertion, because a failed ASSERT leaves the test at once
    // and would otherwise leave standard output captured.
    const std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(table);
    if (!message.empty()) EXPECT_EQ(table.error().message, message);
    EXPECT_THAT(console, HasSubstr("[ERROR] Unable to get manifest\n"));
    EXPECT_EQ(server.Requests().size(), 1U);  // the origin's home page is never asked for
  }
}

// Three ways to have no usable path: "en" lacks this table, only another language has it, or the
// path is empty. There is no falling back to "fr", and an empty path counts as missing. The single
// request shows that no table was fetched in any of them.
TEST(RequestDefinitionTable, AManifestWithoutThePathFailsNamingTheTable) {
  for (const std::string paths :
       {R"({"en":{"DestinyActivityModeDefinition":"/m.json"}})",
        R"({"fr":{"DestinyActivityDefinition":"/a.json"}})", R"({"en":{"DestinyActivityDefinition":""}})"}) {
    SCOPED_TRACE(paths);
    HttpsDouble server;
    server.Serve(std::string(kManifestPath), Json(ManifestNaming(paths)));
    auto table = ClientOf(server).RequestDefinitionTable(backend::Context{}, "DestinyActivityDefinition");
    ASSERT_FALSE(table);
    // Only the table's name is pinned, so the rest of the wording may change.
    EXPECT_THAT(table.error().message, HasSubstr("DestinyActivityDefinition"));
    EXPECT_EQ(server.Requests().size(), 1U);
  }
}

// The stamp has a two-digit year and local time: 07:08:09 UTC plus three hours prints as 10:08:09.
// The extra 770 ms are cut off, not rounded up to second 10. The line brings its own newline.
TEST(ConsoleLine, HasTheLogPrefixLocalTimeAndLevel) {
  setenv("TZ", "XYZ-3", 1);  // three hours east of UTC, no zone database needed
  // Makes the C library take up the TZ value just set; without it, local time conversion may go on
  // using the zone read earlier.
  tzset();
  const auto when = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(7) +
                    std::chrono::minutes(8) + std::chrono::seconds(9) + std::chrono::milliseconds(770);
  EXPECT_EQ(FormatConsoleError("Unable to get manifest", when),
            "[Log] 24-03-05 10:08:09 [ERROR] Unable to get manifest\n");
}

}  // namespace
}  // namespace bungieApi
