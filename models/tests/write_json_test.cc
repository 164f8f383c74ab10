/*
 * Checks the text WriteJson produces, both against literal strings and by decoding it again. The
 * first test fixes the exact layout of lists, nulls, quoted 64-bit ids and unstored members. The
 * second takes a page through Decode, WriteJson and Decode again and compares the two written
 * texts. The third feeds values that must make writing fail.
 */
#include "models/write_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "models/json.h"
#include "models/records.h"

namespace elsewhere {
struct Row {
  std::int64_t Value = 0;
  std::string Label;
};
// Found by argument-dependent lookup, because For<Row> carries the namespace of Row with it; a
// record therefore describes itself beside its own type, outside models.
constexpr auto JsonFields(models::For<Row> /*record*/) {
  return models::Fields(models::Member("value", &Row::Value), models::Member("label", &Row::Label));
}
}  // namespace elsewhere

namespace models {
namespace {

TEST(WriteJson, RecordsAreCompactInDeclarationOrder) {
  std::vector<elsewhere::Row> rows = {{87, "Lost <Sector>"}, {-1, ""}};
  EXPECT_EQ(WriteJson(rows), R"([{"value":87,"label":"Lost \u003cSector\u003e"},{"value":-1,"label":""}])");
  EXPECT_EQ(WriteJson(std::vector<elsewhere::Row>{}), "[]");

  DictionaryComponentResponseOfint64AndDestinyCharacterComponent characters;
  characters.Privacy = 2;
  EXPECT_EQ(WriteJson(characters), R"({"data":null,"privacy":2,"disabled":false})");

  DestinyHistoricalStatsActivity activity;
  // Too large for 32 bits, so a narrowing anywhere on the way to the quoted text would change the
  // digits.
  activity.InstanceId = 6534425938;
  EXPECT_EQ(WriteJson(activity),
            R"({"referenceId":0,"directorActivityHash":0,"instanceId":"6534425938","mode":0,"modes":[],)"
            R"("isPrivate":false,"membershipType":0})");

  // Members declared by kind only are not stored, so not written.
  EXPECT_EQ(WriteJson(DestinyDisplayPropertiesDefinition{"Strike", true}),
            R"({"name":"Strike","hasIcon":true})");
}

TEST(WriteJson, WhatItWritesDecodesBackToTheSameRecords) {
  // The -04:00 offset moves 23:07:47.5 on 27 June to 03:07:47.5 on 28 June in UTC, which the first
  // substring check below expects.
  auto page = Decode<DestinyActivityHistoryResults>(R"({"activities": [{
      "period": "2020-06-27T23:07:47.5-04:00",
      "activityDetails": {"referenceId": 4294967295, "instanceId": "-12", "modes": [7, 6], "isPrivate": true},
      "values": {"kills": {"statId": "kills", "basic": {"value": 37.625, "displayValue": "a&b"},
                           "weighted": {"value": -9.0136600064966666e18}, "pga": {"value": -0.0}},
                 "fireteamId": {"basic": {"value": -0.0}}}}]})");
  ASSERT_TRUE(page) << page.error().message;
  auto json = WriteJson(*page);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("period":"2020-06-28T03:07:47.5Z")"));
  EXPECT_THAT(*json,
              ::testing::HasSubstr(R"("fireteamId":{"basic":{"value":-0,)"));  // as Go writes negative zero
  EXPECT_THAT(*json, ::testing::Not(::testing::HasSubstr("weighted")));        // checked, not stored
  auto again = Decode<DestinyActivityHistoryResults>(*json);
  ASSERT_TRUE(again) << again.error().message;
  // Comparing the two texts covers all written fields at once, without an equality operator on the
  // records.
  EXPECT_EQ(WriteJson(*again).value_or(""), *json);
  const auto& kills = again->Activities.at(0).Values.at("kills");
  // 37.625 is exact in binary (37 + 5/8), so plain equality is enough.
  EXPECT_EQ(kills.Basic.Value, 37.625);
  EXPECT_EQ(kills.Basic.DisplayValue, "a&b");
  const auto& fireteam = again->Activities.at(0).Values.at("fireteamId");
  // Negative zero compares equal to zero, so only the sign bit shows that it survived the round
  // trip.
  EXPECT_TRUE(fireteam.Basic.Value == 0 && std::signbit(fireteam.Basic.Value));
  EXPECT_EQ(again->Activities.at(0).ActivityDetails.InstanceId, -12);
}

TEST(WriteJson, ValuesWithoutJsonFormFail) {
  DestinyHistoricalStatsValuePair pair{std::nan(""), "x"};
  EXPECT_FALSE(WriteJson(pair));
  pair.Value = INFINITY;
  EXPECT_FALSE(WriteJson(pair));
  DestinyHistoricalStatsPeriodGroup group;
  group.Period = Instant{253402300800, 0};  // year 10000
  EXPECT_FALSE(WriteJson(group));
}

}  // namespace
}  // namespace models
