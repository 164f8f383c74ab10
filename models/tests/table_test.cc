/*
 * Checks DecodeTable, which reads a JSON object whose keys are integer hashes and hands each
 * decoded entry to a callback. Two kinds of failure are kept apart: malformed text or a document
 * that is no object passes nothing on, while a wrong value inside an entry empties that member and
 * lets the rest continue. Most tests go through Fill, which gathers the entries, the number of
 * calls and the final result for inspection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/records.h"

namespace models {
namespace {

using ::testing::HasSubstr;

// A definition of the tests' own with a list and a map stored.
struct ListsAndMaps {
  std::vector<std::int64_t> Hashes;
  std::map<std::int64_t, std::int64_t> Mappings;
  std::int64_t Type = 0;
};
// Ties each JSON name to the member that stores it. The unnamed parameter carries no data and only
// selects this overload by record type.
constexpr auto JsonFields(For<ListsAndMaps> /*record*/) {
  using T = ListsAndMaps;
  return Fields(Member("hashes", &T::Hashes), Member("mappings", &T::Mappings), Member("type", &T::Type));
}

template <class Definition>
struct Filled {
  // May hold a failure while entries is filled, so tests look at both.
  backend::Result<> result;
  std::map<std::int64_t, Definition> entries;
  // Counted apart from entries, because a repeated hash would overwrite its entry and hide the
  // second call.
  int calls = 0;
};

// Runs DecodeTable and keeps all that it passes on. The callback writes to a local by reference,
// so the entries are complete only once DecodeTable has returned.
template <class Definition>
Filled<Definition> Fill(std::string_view json) {
  Filled<Definition> filled;
  filled.result = DecodeTable<Definition>(json, [&](std::int64_t hash, Definition&& definition) {
    ++filled.calls;
    filled.entries.insert_or_assign(hash, std::move(definition));
  });
  return filled;
}

// The second key, 4110605575, is above the signed 32-bit maximum of 2147483647, so hashes need the
// 64-bit key type.
TEST(DecodeTable, DecodesEveryEntryByHash) {
  auto filled = Fill<DestinyActivityModeDefinition>(R"({
    "103143560": {"displayProperties": {"description": "Stats for Lost Sectors.", "name": "Lost Sector",
                                        "icon": "/i.png", "iconHash": 0, "hasIcon": true},
                  "modeType": 87, "parentHashes": [1164760493], "activityModeMappings": {"17": 2},
                  "display": true, "hash": 103143560, "blacklisted": false},
    "4110605575": {"displayProperties": {"name": "Strike"}, "modeType": 18, "redacted": false}
  })");
  ASSERT_TRUE(filled.result) << filled.result.error().message;
  ASSERT_EQ(filled.entries.size(), 2u);
  const auto& lostSector = filled.entries.at(103143560);
  EXPECT_EQ(lostSector.DisplayProperties.Name, "Lost Sector");
  EXPECT_TRUE(lostSector.DisplayProperties.HasIcon);
  EXPECT_EQ(lostSector.ModeType, 87);
  EXPECT_EQ(filled.entries.at(4110605575).DisplayProperties.Name, "Strike");
}

// A failure inside an entry empties only the member it lies in; every entry is still passed on and
// the first failure comes back at the end.
TEST(DecodeTable, GoesOnPastFailuresAndReportsTheFirst) {
  auto filled = Fill<DestinyActivityDefinition>(R"({
    "1": {"displayProperties": {"name": "Keeps its name", "icon": 7}, "tier": 2},
    "2": {"displayProperties": {"name": 5}, "hash": 2, "rewards": "none", "isPvP": true},
    "not-a-hash": {"displayProperties": {"name": "left out"}},
    "3": "not an object",
    "4": null,
    "+5": {"displayProperties": {"name": "Signed key"}, "releaseTime": 1.5}
  })");
  ASSERT_FALSE(filled.result);
  // Entries 1, 2, 3 and 5 and the odd key all hold something wrong, but only the earliest is
  // reported: the number 7 given as entry 1's icon. The path starts with the entry's key.
  EXPECT_THAT(filled.result.error().message, HasSubstr("\"1.displayProperties.icon\": expected a string"));
  // Six keys are sent and only "not-a-hash" is left out.
  EXPECT_EQ(filled.calls, 5);
  // A key that fails to parse must not slip in as hash 0.
  EXPECT_FALSE(filled.entries.contains(0));

  EXPECT_EQ(filled.entries.at(1).DisplayProperties.Name, "Keeps its name");
  EXPECT_EQ(filled.entries.at(1).Tier, 2);
  EXPECT_EQ(filled.entries.at(2).DisplayProperties.Name, "");
  // "hash" and "isPvP" stand after wrong values in the same entry, so reading them shows that
  // decoding went on.
  EXPECT_EQ(filled.entries.at(2).Hash, 2);
  EXPECT_TRUE(filled.entries.at(2).IsPvP);
  // A string in place of an object, like the null of entry 4, still reaches the callback as a
  // default definition.
  EXPECT_EQ(filled.entries.at(3).Hash, 0);
  EXPECT_EQ(filled.entries.at(4).Hash, 0);
  // The key "+5" is read as 5; a leading plus sign is accepted.
  EXPECT_EQ(filled.entries.at(5).DisplayProperties.Name, "Signed key");
  // 1.5 is no integer, so the member keeps 0 and is not truncated to 1.
  EXPECT_EQ(filled.entries.at(5).ReleaseTime, 0);
}

TEST(DecodeTable, PartlyFilledMemberIsLeftWhollyEmpty) {
  // Both containers start with a good element before the bad one: the 1 in "hashes" and the pair 2
  // to 3 in "mappings". Neither may survive, or a caller would take a partial list for a full one.
  auto filled = Fill<ListsAndMaps>(R"({"1": {"hashes": [1, "x"], "mappings": {"2": 3, "y": 4}, "type": 5}})");
  ASSERT_FALSE(filled.result);
  EXPECT_THAT(filled.result.error().message, HasSubstr("\"1.hashes[1]\""));
  const auto& definition = filled.entries.at(1);
  EXPECT_TRUE(definition.Hashes.empty());
  EXPECT_TRUE(definition.Mappings.empty());
  EXPECT_EQ(definition.Type, 5);
}

// Members checked without being stored are still checked.
TEST(DecodeTable, MembersNothingReadsMustStillHaveTheirKind) {
  for (std::string_view json : {R"({"1": {"parentHashes": [1, "x"], "modeType": 5}})",
                                R"({"1": {"activityModeMappings": {"y": 4}, "modeType": 5}})",
                                R"({"1": {"pgcrImage": 7, "modeType": 5}})"}) {
    auto filled = Fill<DestinyActivityModeDefinition>(json);
    ASSERT_FALSE(filled.result) << json;
    // "modeType" follows the bad member in each document, so 5 shows that the failure did not end
    // the entry.
    EXPECT_EQ(filled.entries.at(1).ModeType, 5) << json;
  }
}

// The good key stands between two bad ones: "7" is still passed on, and the error names "abc", the
// first, and not "1.5".
TEST(DecodeTable, KeyThatIsNotAnIntegerIsReportedAndLeftOut) {
  auto filled = Fill<DestinyActivityModeDefinition>(R"({"abc": {}, "7": {"modeType": 7}, "1.5": {}})");
  ASSERT_FALSE(filled.result);
  EXPECT_THAT(filled.result.error().message, HasSubstr("\"abc\": table key is not"));
  ASSERT_EQ(filled.entries.size(), 1u);
  EXPECT_EQ(filled.entries.at(7).ModeType, 7);
}

// The first document breaks off after a complete entry 1. Zero calls shows that the callback does
// not run until the whole text is known to be well formed.
TEST(DecodeTable, MalformedOrNonObjectPassesNothingOn) {
  for (std::string_view json : {R"({"1": {"modeType": 1}, "2": {"modeType": })", R"([{"modeType": 1}])",
                                "\"x\"", "<html>401</html>", ""}) {
    auto filled = Fill<DestinyActivityModeDefinition>(json);
    EXPECT_FALSE(filled.result) << json;
    EXPECT_EQ(filled.calls, 0) << json;
  }
  // An object without entries is a success, unlike the empty text above.
  auto empty = Fill<DestinyActivityModeDefinition>("{}");
  EXPECT_TRUE(empty.result);
  EXPECT_EQ(empty.calls, 0);
}

// simdjson reads beyond the end of its input and needs spare bytes there, which PadForParsing
// provides.
TEST(DecodeTable, PaddedBufferIsParsedInPlace) {
  std::string body = R"({"9": {"displayProperties": {"name": "Nine"}}})";
  int calls = 0;
  auto result = DecodeTable<DestinyActivityDefinition>(
      PadForParsing(body), [&](std::int64_t hash, DestinyActivityDefinition&& definition) {
        ++calls;
        EXPECT_EQ(hash, 9);
        EXPECT_EQ(definition.DisplayProperties.Name, "Nine");
      });
  EXPECT_TRUE(result);
  // Without this count the checks inside the callback would pass unnoticed if it never ran.
  EXPECT_EQ(calls, 1);
}

// Decodes share the thread's parsers: one decoded while a table's entries are being passed on
// must not disturb the table's document, nor a large document the small ones after it.
TEST(DecodeTable, DecodesDuringAnEntryAndAfterALargeDocumentKeepTheirOwnDocuments) {
  std::vector<std::string> names;
  auto result = DecodeTable<DestinyActivityDefinition>(
      R"({"1": {"displayProperties": {"name": "One"}}, "2": {"displayProperties": {"name": "Two"}}})",
      [&](std::int64_t hash, DestinyActivityDefinition&& definition) {
        auto inner = Decode<DestinyActivityModeDefinition>(R"({"displayProperties": {"name": "Inner"}})");
        // ASSERT returns from the lambda only, not from the test. The name is then not added, and
        // the comparison of names below fails.
        ASSERT_TRUE(inner);
        EXPECT_EQ(inner->DisplayProperties.Name, "Inner");
        names.push_back(std::to_string(hash) + " " + definition.DisplayProperties.Name);
      });
  ASSERT_TRUE(result) << result.error().message;
  // The second name is read after the first callback has run its inner decode, so "2 Two" shows
  // that the table's document survived it.
  EXPECT_EQ(names, (std::vector<std::string>{"1 One", "2 Two"}));

  std::string large = "{";
  for (int i = 1; i <= 60'000; ++i)
    large += "\"" + std::to_string(i) + "\": {\"modeType\": " + std::to_string(i) + "},";
  // Overwrites the comma after the last entry, which would be malformed there, with the brace that
  // closes the table. The text is about 1.7 MB by then.
  large.back() = '}';
  auto big = Fill<DestinyActivityModeDefinition>(large);
  ASSERT_TRUE(big.result);
  EXPECT_EQ(big.entries.size(), 60'000u);
  auto small = Fill<DestinyActivityModeDefinition>(R"({"7": {"modeType": 7}})");
  ASSERT_TRUE(small.result);
  // Exactly one entry: nothing of the 60,000 before it may show through.
  ASSERT_EQ(small.entries.size(), 1u);
  EXPECT_EQ(small.entries.at(7).ModeType, 7);
}

}  // namespace
}  // namespace models
