// Character descriptions held by profile: their age limit, the selected-id rule and the bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "pkg/bungieApi/bungieApi.h"
#include "tests/support/manual_clock.h"

namespace bungieApi {
namespace {

// Each character is a "Titan", since the cases tell lists apart by their ids and their size alone.
CharacterDescriptions Described(std::initializer_list<const char*> ids) {
  CharacterDescriptions descriptions;
  for (const char* id : ids) descriptions.push_back({.CharacterId = id, .Description = "Titan"});
  return descriptions;
}

// The caches read a clock that moves only when a test advances it, so the ten-minute age limit is
// reached without waiting.
class CharacterDescriptionCacheTest : public ::testing::Test {
 protected:
  CharacterDescriptionCache MakeCache(std::size_t maxProfiles = 1024) {
    return CharacterDescriptionCache(
        {.now = clock_.Clock(), .maxAge = std::chrono::minutes(10), .maxProfiles = maxProfiles});
  }
  testsupport::ManualClock clock_;
};

// The selection may be in any order, but each id in it must be held: {"22", "11"} is answered,
// {"11", "33"} is not because of "33". An empty selection asks for nothing in particular and is
// answered by any held list.
TEST_F(CharacterDescriptionCacheTest, AnswersWhileYoungAndNamingEverySelectedId) {
  auto cache = MakeCache();
  cache.Store(3, "46", Described({"11", "22"}));
  const std::vector<std::string> both{"22", "11"};
  const std::vector<std::string> withNew{"11", "33"};
  const std::vector<std::string> none;

  ASSERT_NE(cache.Find(3, "46", both), nullptr);
  EXPECT_EQ(cache.Find(3, "46", both)->size(), 2U);
  EXPECT_NE(cache.Find(3, "46", none), nullptr);
  EXPECT_EQ(cache.Find(3, "46", withNew), nullptr);
  EXPECT_EQ(cache.Find(2, "46", both), nullptr);  // the membership type is part of the profile
  EXPECT_EQ(cache.Find(3, "47", both), nullptr);

  clock_.Advance(std::chrono::seconds(599));
  EXPECT_NE(cache.Find(3, "46", both), nullptr);
  // 599 + 1 = 600 seconds, exactly the age limit: a list is expired on reaching it, not only past
  // it.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(cache.Find(3, "46", both), nullptr);
  cache.Store(3, "46", Described({"11"}));  // a fresh answer replaces the old one
  // The list is fresh but lacks "22", so this miss comes from the selection and not from age.
  EXPECT_EQ(cache.Find(3, "46", both), nullptr);
  EXPECT_EQ(cache.size(), 1U);
}

TEST_F(CharacterDescriptionCacheTest, PastTheBoundExpiredThenLeastRecentlyUsedProfilesGo) {
  auto cache = MakeCache(3);
  const std::vector<std::string> any;
  cache.Store(3, "old", Described({"1"}));
  // Brings "old" to its age limit. The clock then stands still, so the profiles stored next never
  // expire and the second removal must go by use.
  clock_.Advance(std::chrono::seconds(600));
  cache.Store(3, "a", Described({"1"}));
  cache.Store(3, "b", Described({"1"}));
  cache.Store(3, "c", Described({"1"}));  // the expired one makes room
  EXPECT_EQ(cache.size(), 3U);
  EXPECT_NE(cache.Find(3, "a", any), nullptr);  // "b" is now the least recently used
  // The lookup of "a" counted as a use, which leaves "b" as the one to go although "a" was stored
  // first.
  cache.Store(3, "d", Described({"1"}));
  EXPECT_EQ(cache.size(), 3U);
  EXPECT_EQ(cache.Find(3, "b", any), nullptr);
  for (const char* kept : {"a", "c", "d"}) EXPECT_NE(cache.Find(3, kept, any), nullptr) << kept;
}

}  // namespace
}  // namespace bungieApi
