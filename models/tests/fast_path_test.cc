// The fast path (On-Demand, in document order) against the decoder that reads simdjson's parsed
// document: where the fast path decides, both give the same record; where the text is malformed
// in a part the fast path could have skipped unread, it does not decide and the document fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/records.h"
#include "models/write_json.h"

namespace models {
namespace {

using ::testing::HasSubstr;

template <class T>
std::optional<T> Fast(std::string_view json) {
  const simdjson::padded_string padded(json);
  return detail::fast::ReadDocument<T>(std::string_view(padded.data(), padded.size()));
}

template <class T>
backend::Result<T> Parsed(std::string_view json) {
  simdjson::dom::parser parser;
  return detail::DecodeParsed<T>(parser, json, /*padded=*/false);
}

// `json` as the web API writes it: no white space beside a structural character or a text, so
// that the compact form is read (white space between two other tokens stays: it may be the fault).
std::string Minified(std::string_view json) {
  const auto structural = [](char c) {
    return c != 0 && std::string_view("{}[],:\"").find(c) != std::string_view::npos;
  };
  std::string out;
  bool inText = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inText) {
      out += c;
      if (c == '\\') out += json[++i];
      inText = c != '"';
      continue;
    }
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      std::size_t next = i;
      while (next < json.size() && std::string_view(" \n\t\r").find(json[next]) != std::string_view::npos)
        ++next;
      const char after = next < json.size() ? json[next] : 0;
      if (out.empty() || structural(out.back()) || structural(after) || after == 0) {
        i = next - 1;
        continue;
      }
    }
    out += c;
    inText = c == '"';
  }
  return out;
}

template <class T>
void ExpectSameRecord(std::string_view json) {
  const auto fast = Fast<T>(json);
  ASSERT_TRUE(fast) << "the fast path gave up on " << json;
  const auto parsed = Parsed<T>(json);
  ASSERT_TRUE(parsed) << json << ": " << parsed.error().message;
  const auto fastText = WriteJson(*fast);
  const auto parsedText = WriteJson(*parsed);
  ASSERT_TRUE(fastText && parsedText) << json;
  EXPECT_EQ(*fastText, *parsedText) << json;
}

TEST(FastPath, DecidesWhatDecodesAndAgrees) {
  for (std::string_view json : {
           R"({"activities": [{"period": "2020-06-28T03:07:47Z",
               "activityDetails": {"referenceId": 1073289414, "instanceId": "6534425938", "mode": 6,
                                   "modes": [7, 6], "isPrivate": true, "unknown": {"deep": [1, "x", null, -0.5e-3]}},
               "values": {"kills": {"statId": "kills", "basic": {"value": 294.0, "displayValue": "294"}},
                          "fireteamId": {"basic": {"value": -9.0136600064966666e18}, "activityId": "-9"},
                          "long": {"basic": {"value": 718446744073709551616.0}, "pga": {"value": -0.000000000000000000001234}},
                          "zero": {"basic": {"value": -0}, "pga": {"value": -0.0}, "weighted": {"value": 18446744073709551615}},
                          "pi": {"basic": {"value": 3.1415926535897932384626433832795028841971693993751}}}}],
               "unknownTopLevel": [{"a": true}, false, []]})",
           // keys: escaped, in another letter case, repeated (the last counts)
           R"({"\u0061ctivities": [{"PERIOD": "2020-06-28T03:07:47.5+02:00", "values": {"k": {"statId": "a"},
               "k": {"statId": "b"}}, "activityDetails": {"mode": 1, "Mode": -0, "modes": [1], "modes": [2, 3]}}]})",
           // escapes in values and keys nothing declares; null everywhere a value may be
           R"({"activities": [{"values": {"a\"b": {"statId": "tab\there \u00e9 \\ \/",
               "basic": {"value": null, "displayValue": null}}}, "period": null, "activityDetails": null}]})",
           "{}",
           R"({"activities": null})",
           // whole numbers written with ".0", and the numbers beside them that are not quite that
           R"({"activities": [{"values": {"a": {"basic": {"value": 0.0}}, "b": {"basic": {"value": -0.0 }},
               "c": {"basic": {"value": -12.0}}, "d": {"basic": {"value": 999999999999999.0}},
               "e": {"basic": {"value": 9999999999999999.0}}, "f": {"basic": {"value": 12.00}},
               "g": {"basic": {"value": 12.0e1}}, "h": {"basic": {"value": 12.05}},
               "i": {"basic": {"value": 7.0}, "pga": {"value": 7.0}}}}]})",
           // numbers at the compact form's bounds, and texts with escapes where records hold them
           R"({"activities": [{"activityDetails": {"referenceId": 999999999999999999, "directorActivityHash":
               -999999999999999999, "mode": 9223372036854775807, "membershipType": -9223372036854775807,
               "instanceId": "-0"}}, {"activityDetails": {"referenceId": -999999999999999999, "mode": -12,
               "mode": 7, "modes": [-1, 0, 1], "isPrivate": false}, "values": {"a": {"basic": {"value": 123456789012345.6789}},
               "b": {"basic": {"value": 1234567890123456.789}}, "c": {"basic": {"value": 0.1234567890123456789}},
               "d": {"basic": {"value": 0.12345678901234567891}}, "e": {"basic": {"value": -1.5, "displayValue":
               "a\u00aeb\u20ac\u0041\n\"\\\/\b\f\r\t"}}, "f": {"statId": "\u0066", "basic": {"value": 1}}}}]})",
       }) {
    ExpectSameRecord<DestinyActivityHistoryResults>(json);
    ExpectSameRecord<DestinyActivityHistoryResults>(Minified(json));
  }
  const std::string profile = R"({"profileInventory": {"data": {"items": [{"a": [[]]}]}},
      "characters": {"data": {"2305843009266849896": {"characterId": "2305843009266849896", "light": 276,
      "stats": {"1935470627": 276, "+5": 1}, "levelProgression": {"level": 20}, "percentToNextLevel": 0.25,
      "dateLastPlayed": null}, "1": {"dateLastPlayed": "2020-06-28T03:07:47Z", "emblemColor": {"red": 1}}}},
      "itemComponents": null, "characterUninstancedItemComponents": {"-1": {}}})";
  ExpectSameRecord<DestinyProfileResponse>(profile);
  ExpectSameRecord<DestinyProfileResponse>(Minified(profile));
}

// Text On-Demand would pass over without reading it in full: every one must still be rejected as
// malformed, wherever it lies.
TEST(FastPath, MalformedTextInPartsNothingReadsStillFails) {
  const std::string deep = std::string(1100, '[') + std::string(1100, ']');
  const std::vector<std::string> history = {
      R"({"unknown": [1,,2], "activities": []})",
      R"({"unknown": tru, "activities": []})",
      R"({"unknown": nul})",
      R"({"unknown": "\x"})",
      R"({"unknown": "\u12"})",
      R"({"unknown": [1}, "activities": []})",
      R"({"unknown": {"a" 1}})",
      R"({"unknown": {"a": 1,}})",
      R"({"unknown": {1: 2}})",
      R"({"unknown": 01})",
      R"({"unknown": 1.})",
      R"({"unknown": -})",
      R"({"unknown": 1e400})",
      "{\"unknown\": \"a\x01\"}",
      R"({"unknown": [1, 2)",
      R"({"activities": []} x)",
      R"({"activities": []} {})",
      R"({"activities": [{"activityDetails": {"unknown": [{"x": [1 2]}]}}]})",
      R"({"activities": [{"values": {"kills": {"basic": {"value": 1, "extra": [true false]}}}}]})",
      R"({"activities": [{"period": null, "activityDetails": {"isPrivate": nul}}]})",
      R"({"activities": [{"activityDetails": {"referenceId": 12a}}]})",
      R"({"activities": [{"values": {"kills": {"basic": {"value": 012.0}}}}]})",
      R"({"activities": [{"values": {"kills": {"basic": {"value": 12.0.0}}}}]})",
      R"({"unknown": )" + deep + "}",
  };
  for (const std::string& spaced : history) {
    for (const std::string& json : {spaced, Minified(spaced)}) {
      EXPECT_FALSE(Fast<DestinyActivityHistoryResults>(json)) << json;
      auto page = Decode<DestinyActivityHistoryResults>(json);
      ASSERT_FALSE(page) << json;
      EXPECT_THAT(page.error().message, HasSubstr("json: malformed: ")) << json;
    }
  }
  // Members declared by kind only are read in full too.
  for (std::string_view json : {R"({"profileInventory": {"data": {"items": [1 2]}}})",
                                R"({"characterUninstancedItemComponents": {"1": {"x": [}}})"}) {
    EXPECT_FALSE(Fast<DestinyProfileResponse>(json)) << json;
    auto profile = Decode<DestinyProfileResponse>(json);
    ASSERT_FALSE(profile) << json;
    EXPECT_THAT(profile.error().message, HasSubstr("json: malformed: ")) << json;
  }
  const std::string table = R"({"1": {"displayProperties": {"name": "a"}}, "2": {"rewards": [{"x": [1,]}]}})";
  for (const std::string& json : {table, Minified(table)}) {
    int calls = 0;
    auto decoded = DecodeTable<DestinyActivityDefinition>(
        json, [&](std::int64_t, DestinyActivityDefinition&&) { ++calls; });
    ASSERT_FALSE(decoded) << json;
    EXPECT_THAT(decoded.error().message, HasSubstr("json: malformed: "));
    EXPECT_EQ(calls, 0) << json;
  }
}

// Nesting near the parser's limit is left to the other decoder, which still decodes it.
TEST(FastPath, DeepButWellFormedDecodes) {
  const std::string json = R"({"unknown": )" + std::string(600, '[') + std::string(600, ']') +
                           R"(, "activities": [{"activityDetails": {"mode": 5}}]})";
  EXPECT_FALSE(Fast<DestinyActivityHistoryResults>(json));
  auto page = Decode<DestinyActivityHistoryResults>(json);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->Activities.at(0).ActivityDetails.Mode, 5);
}

}  // namespace
}  // namespace models
