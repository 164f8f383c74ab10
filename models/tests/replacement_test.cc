// Ill-formed UTF-8 and lone surrogate escapes in strings read as U+FFFD, as Go's decoder reads
// them, instead of failing the document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "models/json.h"
#include "models/records.h"

namespace models {
namespace {

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// Builds the expected run of marks, since one damaged sequence can yield several of them.
std::string Fffd(int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(kFffd);
  return out;
}

struct Case {
  std::string name;
  std::string literal;   // the JSON string's contents as sent
  std::string expected;  // what the decoded string holds
};

class Replacement : public ::testing::TestWithParam<Case> {};

// Decodes the same literal twice, alone and as entry 7 of a table, so both ways in must replace
// alike.
TEST_P(Replacement, StringsReadAsGoReadsThem) {
  std::string json = R"({"displayProperties":{"name":")" + GetParam().literal + R"("}})";
  auto decoded = Decode<DestinyActivityDefinition>(json);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->DisplayProperties.Name, GetParam().expected);

  // The same through a definition table, as the caches read it.
  std::string table = R"({"7":)" + json + "}";
  std::map<std::int64_t, std::string> names;
  auto status = DecodeTable<DestinyActivityDefinition>(
      PadForParsing(table),
      [&](std::int64_t hash, DestinyActivityDefinition&& d) { names[hash] = d.DisplayProperties.Name; });
  ASSERT_TRUE(status) << status.error().message;
  // If the entry was never passed on, names[7] creates an empty string, which still fails the
  // comparison.
  EXPECT_EQ(names[7], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Replacement,
    ::testing::Values(
        Case{"RawInvalidByte", "Vault\xFF of Glass", "Vault" + Fffd(1) + " of Glass"},
        Case{"ContinuationAlone", "a\x80z", "a" + Fffd(1) + "z"},
        Case{"TruncatedSequenceByteByByte", "a\xE2\x82z", "a" + Fffd(2) + "z"},
        Case{"EncodedSurrogate", "\xED\xA0\x80", Fffd(3)},
        Case{"Overlong", "\xC0\xAF", Fffd(2)},
        Case{"TruncatedAtTheEnd", "ok\xF0\x9F\x98", "ok" + Fffd(3)},
        Case{"LoneHighSurrogate", R"(Gambit \ud83d!)", "Gambit " + Fffd(1) + "!"},
        Case{"LoneLowSurrogate", R"(\uDE00x)", Fffd(1) + "x"},
        Case{"HighThenHighThenLow", R"(\ud83d\ud83d\ude00)", Fffd(1) + "\xF0\x9F\x98\x80"},
        Case{"HighBeforeAnotherEscape", R"(\ud83d\u0041)", Fffd(1) + "A"},
        Case{"PairStaysWhole", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
        Case{"EscapedBackslashBeforeU", R"(\\ud83d)", R"(\ud83d)"},
        Case{"ValidTextUnchanged", "Caf\xC3\xA9 \xE2\x82\xAC", "Caf\xC3\xA9 \xE2\x82\xAC"}),
    [](const auto& info) { return info.param.name; });

TEST(Replacement, BytesOutsideStringsStillFail) {
  EXPECT_FALSE(Decode<DestinyActivityDefinition>("{\xFF}"));
  EXPECT_FALSE(Decode<DestinyActivityDefinition>(R"({"displayProperties":{"name":"\ud83d"}} \ud83d)"));
}

}  // namespace
}  // namespace models
