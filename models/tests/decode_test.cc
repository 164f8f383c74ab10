/*
 * Checks that turning JSON text into records either gives a complete record or fails with a
 * message that says where and why. The tests feed literal JSON to Decode, look first at whether a
 * record came back, and then compare its members or the error text. Some also call DecodeParsed
 * with a simdjson parser, so that the decoder working on a parsed document is held to the same
 * results. Two small records declared outside models cover key matching and number edge cases, and
 * the rest use the real API records. Stat ids go through the table in stat_ids, which is shared by
 * the whole process, so tests compare ids rather than the indices behind them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/json.h"
#include "models/records.h"

// A record declared outside models, the way other packages declare theirs; its two keys differ
// only in letter case, to show which one a key written in another case fills.
namespace elsewhere {
struct CaseTwins {
  std::int64_t Lower = 0;
  std::int64_t Upper = 0;
  std::string Name;
};
// Declared beside the record and not in models: the For<CaseTwins> argument makes namespace
// elsewhere part of argument-dependent lookup, which is how code in models can find this overload.
constexpr auto JsonFields(models::For<CaseTwins> /*record*/) {
  using T = CaseTwins;
  // The order matters to the tests: a key that matches neither spelling exactly, such as "Id",
  // goes to the member listed first, here Lower.
  return models::Fields(models::Member("id", &T::Lower), models::Member("ID", &T::Upper),
                        models::Member("displayName", &T::Name));
}

struct Numbers {
  // Both numbers start at 1, not 0, so that a decoded zero can be told from a member the decoder
  // never filled.
  double Real = 1;
  std::int64_t Whole = 1;
  std::string Name;
};
constexpr auto JsonFields(models::For<Numbers> /*record*/) {
  using T = Numbers;
  return models::Fields(models::Member("real", &T::Real), models::Member("whole", &T::Whole),
                        models::Member("name", &T::Name));
}
}  // namespace elsewhere

namespace models {
namespace {

using ::testing::HasSubstr;

// Two activities that fall on the same second: 23:07:47 on June 27 at offset -04:00 is 03:07:47
// UTC on June 28. The second one leaves out most details and has null values. Nested content under
// futureMember and unknownTopLevel must not stop the decode.
constexpr std::string_view kPage = R"({
  "activities": [
    {
      "period": "2020-06-28T03:07:47Z",
      "activityDetails": {"referenceId": 1073289414, "directorActivityHash": 2693136600,
                          "instanceId": "6534425938", "mode": 6, "modes": [7, 6], "isPrivate": false,
                          "membershipType": 3, "futureMember": {"deep": [1, "x", null]}},
      "values": {
        "activityDurationSeconds": {"statId": "activityDurationSeconds",
                                    "basic": {"value": 2280.0, "displayValue": "38m 0s"}},
        "fireteamId": {"statId": "fireteamId", "basic": {"value": -9.0136600064966666e18},
                       "activityId": "-9013660006496666600"}
      }
    },
    {
      "period": "2020-06-27T23:07:47.123456789-04:00",
      "activityDetails": {"referenceId": 1, "instanceId": "-7"},
      "values": null
    }
  ],
  "unknownTopLevel": [{"a": 1}]
})";

TEST(Decode, ActivityHistoryPage) {
  auto page = Decode<DestinyActivityHistoryResults>(kPage);
  // ASSERT leaves the test on failure, so the dereferences below only happen when there is a
  // record; the streamed error() is likewise evaluated only when the check fails.
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->Activities.size(), 2u);

  const auto& first = page->Activities[0];
  EXPECT_EQ(first.Period, (Instant{1593313667, 0}));
  EXPECT_EQ(first.ActivityDetails.ReferenceId, 1073289414);
  // Above 2147483647, so a member of 32 signed bits could not hold this hash.
  EXPECT_EQ(first.ActivityDetails.DirectorActivityHash, 2693136600);
  EXPECT_EQ(first.ActivityDetails.InstanceId, 6534425938);
  EXPECT_EQ(first.ActivityDetails.Mode, 6);
  EXPECT_EQ(first.ActivityDetails.Modes, (std::vector<std::int64_t>{7, 6}));
  EXPECT_EQ(first.ActivityDetails.MembershipType, 3);
  EXPECT_EQ(first.Values.at("activityDurationSeconds").Basic.Value, 2280.0);
  EXPECT_EQ(first.Values.at("activityDurationSeconds").Basic.DisplayValue, "38m 0s");
  // As a double the id is only approximate: near 9e18 neighbouring doubles lie 1024 apart. The
  // expectation is therefore the same literal as in the page, not the exact digits of its
  // activityId.
  EXPECT_EQ(first.Values.at("fireteamId").Basic.Value, -9.0136600064966666e18);

  // Same moment as the first, plus a fraction: the offset is folded into the instant.
  const auto& second = page->Activities[1];
  EXPECT_EQ(second.Period, (Instant{1593313667, 123456789}));
  EXPECT_GT(second.Period, first.Period);
  EXPECT_EQ(second.ActivityDetails.InstanceId, -7);
  EXPECT_TRUE(second.Values.empty());
}

// Values are kept by stat id, each once, in the order the page first gives them; a repeated id
// keeps its last value, in both decoders.
TEST(Decode, StatValuesByIdInPageOrder) {
  // "kills" comes twice, with "someNewStat" and "deaths" between. It must keep its first position
  // but take the later value, 5. "someNewStat" is not among kPageStatIds, so it also takes the
  // path that hands out a new index.
  constexpr std::string_view kValues = R"({"activities": [{"values": {
      "kills": {"basic": {"value": 1, "displayValue": "1"}}, "someNewStat": {"basic": {"value": 3}},
      "deaths": {"basic": {"value": 2}}, "kills": {"basic": {"value": 5}}}}]})";
  simdjson::dom::parser parser;
  // Both decodes run before the loop body starts. The false passed to DecodeParsed says that the
  // text is not padded, as kValues is a plain literal.
  for (const auto& page : {Decode<DestinyActivityHistoryResults>(kValues),
                           detail::DecodeParsed<DestinyActivityHistoryResults>(parser, kValues, false)}) {
    ASSERT_TRUE(page) << page.error().message;
    const auto& values = page->Activities.at(0).Values;
    // Indices are turned back into ids because the one for "someNewStat" depends on which other
    // ids the process met earlier. A vector of pairs also pins the order, which a map would hide.
    std::vector<std::pair<std::string, double>> seen;
    for (const auto& entry : values) seen.emplace_back(StatIdAt(entry.index), entry.value.Basic.Value);
    EXPECT_EQ(seen,
              (std::vector<std::pair<std::string, double>>{{"kills", 5}, {"someNewStat", 3}, {"deaths", 2}}));
    EXPECT_EQ(values.at("kills").Basic.DisplayValue, "");  // the repeated one replaces it whole
    // Find by id goes through FindStatIndex, which looks an id up without giving it an index, so
    // asking for an unknown stat leaves the shared table as it was.
    EXPECT_EQ(values.Find("neverGiven"), nullptr);
  }
}

TEST(Decode, PaddedBufferGivesTheSameRecord) {
  std::string body(kPage);
  // simdjson may read some bytes beyond the end of its input, which is why a padded form exists.
  // Decoding from it must not change the outcome; the fractional period of the second activity
  // stands in for the whole record.
  auto page = Decode<DestinyActivityHistoryResults>(PadForParsing(body));
  ASSERT_TRUE(page) << page.error().message;
  ASSERT_EQ(page->Activities.size(), 2u);
  EXPECT_EQ(page->Activities[1].Period, (Instant{1593313667, 123456789}));
}

TEST(Decode, AbsentOrNullGivesZeroValues) {
  // Null is accepted at the top level as well as for a member, and both read the same as leaving
  // the key out.
  for (std::string_view json : {"null", "{}", R"({"activities": null})", R"({"activities": []})"}) {
    auto page = Decode<DestinyActivityHistoryResults>(json);
    ASSERT_TRUE(page) << json << ": " << page.error().message;
    EXPECT_TRUE(page->Activities.empty()) << json;
  }
  auto group = Decode<DestinyHistoricalStatsPeriodGroup>(R"({"period": null, "activityDetails": null})");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->Period, Instant{});
  EXPECT_EQ(group->ActivityDetails.InstanceId, 0);
}

TEST(Decode, CharactersDataTellsAbsentFromEmpty) {
  struct Case {
    std::string_view characters;
    // None means that Data itself must be empty, whereas 0 means a map that is present but has no
    // characters.
    std::optional<std::size_t> count;
  };
  const std::vector<Case> cases = {
      {R"({"data": {"12": {"classType": 1}}, "privacy": 1})", 1},
      {R"({"data": {}})", 0},
      {R"({"privacy": 2})", std::nullopt},
      {R"({"data": null})", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string json = R"({"characters": )" + std::string(c.characters) + "}";
    auto profile = Decode<DestinyProfileResponse>(json);
    ASSERT_TRUE(profile) << json << ": " << profile.error().message;
    const auto& data = profile->Characters.Data;
    // Has to come before the size check: once both sides agree on having a value, dereferencing
    // c.count below is valid.
    ASSERT_EQ(data.has_value(), c.count.has_value()) << json;
    if (data) {
      EXPECT_EQ(data->size(), *c.count) << json;
    }
  }
  auto profile = Decode<DestinyProfileResponse>(R"({"characters": {"data": {"12": {"classType": 1}}}})");
  ASSERT_TRUE(profile);
  // The text key "12" has become the integer map key 12.
  EXPECT_EQ(profile->Characters.Data->at(12).ClassType, 1);
}

TEST(Decode, ProfileCharacterWithEveryMember) {
  // The ids and minutes are numbers written as strings, while light and the hashes are plain
  // numbers; the record declares a different kind for each form. The stats map also has a negative
  // key, "-5", which counts as an integer key.
  auto profile = Decode<DestinyProfileResponse>(R"({
    "responseMintedTimestamp": "2021-05-28T00:00:00Z",
    "profileInventory": {"data": {"items": []}, "privacy": 1},
    "characterUninstancedItemComponents": {"2305843009266849896": {"objectives": {}}},
    "itemComponents": {},
    "characters": {"data": {"2305843009266849896": {
      "membershipId": "4611686018433851972", "membershipType": 2, "characterId": "2305843009266849896",
      "dateLastPlayed": "2017-09-21T08:38:06Z", "minutesPlayedThisSession": "94", "minutesPlayedTotal": "3267",
      "light": 276, "stats": {"1935470627": 276, "-5": 1}, "raceHash": 2803282938, "classType": 2,
      "emblemColor": {"red": 117, "green": 8, "blue": 6, "alpha": 255},
      "levelProgression": {"progressionHash": 1716568313, "level": 20},
      "percentToNextLevel": 0.0}}, "privacy": 1}
  })");
  ASSERT_TRUE(profile) << profile.error().message;
  const auto& character = profile->Characters.Data->at(2305843009266849896);
  EXPECT_EQ(character.MembershipId, 4611686018433851972);
  EXPECT_EQ(character.MinutesPlayedTotal, 3267);
  EXPECT_EQ(character.DateLastPlayed, *ParseRfc3339("2017-09-21T08:38:06Z"));
  EXPECT_EQ(character.ClassType, 2);
  EXPECT_EQ(character.EmblemColor.Alpha, 255);
  EXPECT_EQ(profile->Characters.Privacy, 1);
  // The members nothing reads are checked all the same.
  for (std::string_view member : {R"("stats": {"1": "x"})", R"("stats": {"x": 1})", R"("emblemPath": 1)"}) {
    // The three members fail for different reasons: a string where a stat's value should be a
    // number, a map key that is not an integer, and a number where a path should be a string.
    const std::string json = R"({"characters": {"data": {"1": {)" + std::string(member) + "}}}}";
    EXPECT_FALSE(Decode<DestinyProfileResponse>(json)) << json;
  }
}

TEST(Decode, KeysMatchExactlyFirstThenWithoutRegardToCase) {
  struct Case {
    std::string_view json;
    std::int64_t lower, upper;
  };
  // In the last case "ID" matches Upper exactly and takes 5, while "iD" has no exact match and
  // falls to Lower with 4. The first two cases show that the order of keys in the text makes no
  // difference.
  const std::vector<Case> cases = {
      {R"({"id": 1, "ID": 2})", 1, 2},
      {R"({"ID": 2, "id": 1})", 1, 2},
      {R"({"Id": 3})", 3, 0},  // no exact match: the first member in declaration order
      {R"({"iD": 4, "ID": 5})", 4, 5},
  };
  for (const auto& c : cases) {
    auto twins = Decode<elsewhere::CaseTwins>(c.json);
    ASSERT_TRUE(twins) << c.json;
    EXPECT_EQ(twins->Lower, c.lower) << c.json;
    EXPECT_EQ(twins->Upper, c.upper) << c.json;
  }
  // Ignoring case still means comparing the whole key: "displayname2" merely starts like
  // displayName, so "b" must not replace "a".
  auto twins = Decode<elsewhere::CaseTwins>(R"({"DISPLAYNAME": "a", "displayname2": "b"})");
  ASSERT_TRUE(twins);
  EXPECT_EQ(twins->Name, "a");

  auto pair = Decode<DestinyHistoricalStatsValuePair>(R"({"VALUE": 2, "displayvalue": "two"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->Value, 2.0);
  EXPECT_EQ(pair->DisplayValue, "two");
}

// Every wrong kind fails the whole decode, at any depth, stored member or not; the message names
// where.
struct FailingCase {
  std::string_view json;
  // Only a part of the expected error text, so a case can pin the path, the reason or both.
  std::string_view message;
};

template <class T>
void ExpectEachToFail(const std::vector<FailingCase>& cases) {
  for (const auto& c : cases) {
    auto decoded = Decode<T>(c.json);
    // A case that decodes by mistake ends this function, skipping the rest of its list, but the
    // calling test carries on after the call.
    ASSERT_FALSE(decoded) << c.json;
    EXPECT_THAT(decoded.error().message, HasSubstr(c.message)) << c.json;
  }
}

TEST(Decode, WrongKindsFailTheWholeHistoryPage) {
  // Paths join member names with dots and put array positions in brackets, counted from zero, so
  // the bad id in the second activity is reported under activities[1]. A failure at the top level
  // has no path at all. The value 9223372036854775808 is one more than an int64 can hold, and is
  // tried both as text and as a number.
  ExpectEachToFail<DestinyActivityHistoryResults>({
      {R"({"activities": [{}, {"activityDetails": {"instanceId": 6534425938}}]})",
       R"("activities[1].activityDetails.instanceId": expected an integer as a JSON string, found a number)"},
      {R"({"activities": [{"activityDetails": {"instanceId": "65x"}}]})", "instanceId\": string is not"},
      {R"({"activities": [{"activityDetails": {"instanceId": "9223372036854775808"}}]})", "instanceId"},
      {R"({"activities": [{"activityDetails": {"referenceId": 1e2}}]})", "fraction or exponent"},
      {R"({"activities": [{"activityDetails": {"mode": "6"}}]})", "found a string"},
      {R"({"activities": [{"activityDetails": {"referenceId": 9223372036854775808}}]})", "64-bit range"},
      {R"({"activities": [{"activityDetails": {"modes": [1, 2.5]}}]})",
       "\"activities[0].activityDetails.modes[1]\""},
      {R"({"activities": [{"activityDetails": {"isPrivate": 0}}]})", "expected true or false"},
      {R"({"activities": [{}, {}, {}, {"period": "2020-06-28"}]})",
       R"(json: cannot decode "activities[3].period": not an RFC 3339 instant)"},
      {R"({"activities": [{"period": 1593313667}]})", "period"},
      {R"({"activities": [{"values": {"kills": {"basic": {"value": "7"}}}}]})", "values.kills.basic.value"},
      {R"({"activities": [{"values": []}]})", "expected an object, found an array"},
      {R"({"activities": {}})", "\"activities\": expected an array"},
      {R"([])", "json: cannot decode: expected an object"},
  });
}

TEST(Decode, WrongKindsFailTheWholeProfile) {
  // For maps the key becomes a step in the path, as in data.12.classType, and a bad key is
  // reported under its own text. The value 1.0 is refused for an integer member although it is
  // whole, because it is written with a fraction.
  ExpectEachToFail<DestinyProfileResponse>({
      {R"({"characters": {"data": {"12": {"classType": 1.0}}}})", "data.12.classType"},
      {R"({"characters": {"data": {"12": {"light": 1.5}}}})", "light"},  // never read, still checked
      {R"({"characters": {"data": {"twelve": {}}}})", "\"characters.data.twelve\": map key is not"},
      {R"({"characters": {"data": {"9223372036854775808": {}}}})", "map key is not"},
      {R"({"characters": {"data": []}})", "characters.data"},
      {R"({"vendorReceipts": 5})", "\"vendorReceipts\": expected an object"},
      {R"({"characterUninstancedItemComponents": {"x": {}}})", "map key is not"},
  });
}

// Members declared by kind only are held to their kinds as well.
TEST(Decode, WrongKindsInUnstoredMembersFailToo) {
  ExpectEachToFail<DestinyActivityDefinition>({
      {R"({"rewards": {}})", "\"rewards\": expected an array"},
      {R"({"pgcrImage": 1})", "pgcrImage"},
      {R"({"activityModeTypes": ["1"]})", "activityModeTypes[0]"},
      {R"({"originalDisplayProperties": {"icon": false}})", "originalDisplayProperties.icon"},
      {R"({"matchmaking": []})", "matchmaking"},
  });
}

TEST(Decode, MalformedJsonFailsWithTheReadersMessage) {
  // Covers empty input, unfinished input, text after a complete document, a trailing comma and a
  // body that is not JSON. The "malformed" prefix sets these apart from the "cannot decode" errors
  // that wrong kinds give.
  for (std::string_view json :
       {"", "{", R"({"activities": [})", R"({"activities": []} trailing)",
        R"({"activities": [{"period": "2020-06-28T03:07:47Z",}]})", "<html></html>"}) {
    auto page = Decode<DestinyActivityHistoryResults>(json);
    ASSERT_FALSE(page) << json;
    EXPECT_THAT(page.error().message, HasSubstr("json: malformed: ")) << json;
  }
}

// Go reads the integer -0 into a float64 as negative zero and into an int64 as 0, so a negative
// zero written as "-0" (as Go and the writer write it) reads back with its sign.
TEST(Decode, NegativeZeroReadsAsGoReadsIt) {
  struct RealCase {
    std::string_view json;
    double value;
  };
  for (const auto& [json, value] : std::vector<RealCase>{
           {R"({"real":-0})", -0.0},
           {R"({"real": -0 ,"whole":-0})", -0.0},
           {R"({"real":-0.0})", -0.0},
           {R"({"real":-0e3})", -0.0},
           {R"({"real":0})", 0.0},
           {R"({"name":"a -0 in a string, \ud800","real":-0})", -0.0},
           {R"({"real":18446744073709551615})", 18446744073709551615.0},
           // Beyond 64-bit integers, as Go reads them (and the writer writes 1.8446744073709552e20).
           {R"({"real":184467440737095520000})", 184467440737095520000.0},
           {R"({"real":-9223372036854775809,"whole":1})", -9223372036854775809.0},
           {R"({"name":"99999999999999999999","real":99999999999999999999e1})", 99999999999999999999e1},
       }) {
    const auto decoded = Decode<elsewhere::Numbers>(json);
    ASSERT_TRUE(decoded) << json << ": " << decoded.error().message;
    EXPECT_EQ(decoded->Real, value) << json;
    // Needed besides the comparison above, since -0.0 == 0.0 is true and would let a lost sign
    // pass.
    EXPECT_EQ(std::signbit(decoded->Real), std::signbit(value)) << json;
  }
  // Wherever such a number falls in the text, the parsed document's decoder finds it: its scan for
  // them looks at every 19th byte first.
  for (std::size_t shift = 0; shift < 20; ++shift) {
    // The first is 2^64, one past the largest unsigned value; the second is one below the smallest
    // int64, and its minus sign moves the digits along by one byte.
    for (const auto& [digits, value] : std::vector<std::pair<std::string_view, double>>{
             {"18446744073709551616", 18446744073709551616.0},
             {"-9223372036854775809", -9223372036854775809.0},
             {"123456789012345678901234567890123456789", 123456789012345678901234567890123456789.0}}) {
      const std::string json =
          R"({"name":")" + std::string(shift, 'x') + R"(","real":)" + std::string(digits) + "}";
      simdjson::dom::parser parser;
      const auto decoded = detail::DecodeParsed<elsewhere::Numbers>(parser, json, /*padded=*/false);
      ASSERT_TRUE(decoded) << json << ": " << decoded.error().message;
      EXPECT_EQ(decoded->Real, value) << json;
    }
  }
  const auto whole = Decode<elsewhere::Numbers>(R"({"whole":-0,"name":"-0"})");
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->Whole, 0);
  EXPECT_EQ(whole->Name, "-0");
  // A real may go beyond 64 bits but an int64 may not, even at 18446744073709551615, which would
  // fit unsigned. In the last case both numbers are acceptable, so the error must name "name"
  // instead.
  ExpectEachToFail<elsewhere::Numbers>({
      {R"({"whole":-0.0})", "fraction or exponent"},
      {R"({"whole":18446744073709551615})", "64-bit range"},
      {R"({"whole":-9223372036854775809})", "64-bit range"},
      {R"({"whole":184467440737095520000})", "64-bit range"},
      {R"({"whole":-0,"real":18446744073709551615,"name":1})", "\"name\": expected a string"},
  });
  for (std::string_view malformed : {R"({"real":-00})", R"({"real":1-0})", R"({"real":-0-})", R"([-0)"}) {
    EXPECT_FALSE(Decode<elsewhere::Numbers>(malformed)) << malformed;
  }
}

// Ids as text and integer map keys: the digits of an int64, read as from_chars reads them.
TEST(Decode, IntegersAsText) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
  };
  // Length alone does not decide overflow: 24 characters of mostly zeros give 12, while the 19
  // digits of 9999999999999999999 are too large. 18446744073709551616 is 2^64, which would come
  // out as 0 if the arithmetic wrapped.
  for (const auto& [text, value] : std::vector<Case>{
           {"0", 0},
           {"-0", 0},
           {"007", 7},
           {"4611686018433851972", 4611686018433851972},
           {"9223372036854775807", 9223372036854775807},
           {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
           {"000000000000000000000012", 12},
           {"9223372036854775808", std::nullopt},
           {"-9223372036854775809", std::nullopt},
           {"9999999999999999999", std::nullopt},
           {"18446744073709551616", std::nullopt},
           {"", std::nullopt},
           {"-", std::nullopt},
           {"+1", std::nullopt},
           {"1a", std::nullopt},
           {" 1", std::nullopt},
           {"1.0", std::nullopt},
       }) {
    EXPECT_EQ(detail::ParseInt64Text(text), value) << text;
  }
  // Digits are read eight at a time: a byte just beside the digits, anywhere, is no digit.
  const std::string digits = "1234567890123456789";
  EXPECT_EQ(detail::ParseInt64Text(digits), 1234567890123456789);
  for (std::size_t at = 0; at < digits.size(); ++at) {
    // '/' and ':' are the characters just before '0' and just after '9', and '\xb0' is '0' with
    // its top bit set. The string keeps '\0' as an ordinary character, so it must be refused and
    // not taken as the end.
    for (const char other : {'/', ':', 'a', ' ', '\x80', '\xb0', '\0'}) {
      std::string text = digits;
      text[at] = other;
      EXPECT_EQ(detail::ParseInt64Text(text), std::nullopt) << at << " " << int(other);
    }
  }
  // Unlike ParseInt64Text, which refuses "+1" above, map keys may begin with one plus sign, but a
  // second sign after it is an error.
  EXPECT_EQ(detail::ParseIntegerKey("+12"), 12);
  EXPECT_EQ(detail::ParseIntegerKey("+-1"), std::nullopt);
}

TEST(Decode, ManifestContentPaths) {
  auto manifest = Decode<DestinyManifest>(R"({
    "version": "106284.22.06.21.1351-1-bnet.44999",
    "mobileGearAssetDataBases": [{"version": 2, "path": "/a.content"}],
    "mobileGearCDN": {"Geometry": "/common/destiny2_content/geometry"},
    "jsonWorldComponentContentPaths": {"en": {"DestinyActivityDefinition": "/common/en/Activity.json"}},
    "iconImagePyramidInfo": []
  })");
  ASSERT_TRUE(manifest) << manifest.error().message;
  // The outer key is the language and the inner key the definition's name, giving the path of its
  // content; at() throws if either is missing, which fails the test.
  EXPECT_EQ(manifest->JsonWorldComponentContentPaths.at("en").at("DestinyActivityDefinition"),
            "/common/en/Activity.json");
  EXPECT_EQ(manifest->MobileGearCdn.at("Geometry"), "/common/destiny2_content/geometry");
  EXPECT_EQ(manifest->MobileGearAssetDataBases.at(0).Version, 2);
}

}  // namespace
}  // namespace models
