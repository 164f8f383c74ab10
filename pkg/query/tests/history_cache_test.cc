// The history cache: whatever the history does between queries, a query answered with the cache
// gives exactly the frame of a walk without it; and the cache's own bounds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "backend/worker_pool.h"
#include "pkg/query/history.h"
#include "pkg/query/query.h"
#include "pkg/store/store.h"
#include "pkg/store/tests/scratch.h"
#include "tests/support/replies.h"

namespace query {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kModes[] = {3, 5, 10};
const std::vector<std::string> kCharacters{"11", "22", "33"};

struct Game {
  std::int64_t seconds = 0;
  std::int64_t instanceId = 0;
  std::int64_t mode = 0;
  double revision = 0;          // added to its duration, as when Bungie corrects a game's values
  std::int64_t reference = -1;  // its activity's one digit; -1: its instance id's
};

// An upstream held in memory: each character's games newest first, served 250 to a page,
// filtered by mode, as the web API pages them. Histories change only between queries.
class Upstream final : public bungieApi::Transport {
 public:
  backend::Result<bungieApi::HttpResponse> Exchange(const bungieApi::HttpRequest& request) const override {
    std::lock_guard lock(mutex_);
    ++requests_;
    const std::string& url = request.url;
    if (url.find("/Profile/") != std::string::npos) {
      return Reply(replies::Profile({{"11", 0}, {"22", 1}, {"33", 2}}));
    }
    const auto character = Between(url, "/Character/", "/");
    if (character.empty()) return Reply(replies::Failure("SystemDisabled", "no manifest here"));
    if (failing_.contains(character)) return Reply(replies::Failure("CharacterNotFound", "gone"));
    ++pages_;
    const std::int64_t page = std::stoll(Between(url + "&", "page=", "&"));
    const std::string modeText = Between(url, "mode=", "&");
    const std::int64_t mode = modeText.empty() ? 0 : std::stoll(modeText);
    std::vector<replies::Activity> activities;
    std::int64_t index = 0;
    for (const Game& game : histories_[character]) {
      if (mode != 0 && game.mode != mode) continue;
      if (index >= page * 250 && index < (page + 1) * 250) {
        activities.push_back(
            {.period = models::FormatRfc3339({game.seconds, 0}).value(),
             .referenceId = game.reference >= 0 ? game.reference : game.instanceId % 7,
             .directorActivityHash = game.instanceId % 3,
             .instanceId = game.instanceId,
             .mode = game.mode,
             .duration = replies::StatValue{.value = static_cast<double>(game.instanceId % 1800) + 0.5 +
                                                     game.revision,
                                            .display = "d"},
             .timePlayed =
                 replies::StatValue{.value = 1, .display = std::to_string(game.instanceId % 60) + "m 0s"},
             .completed = replies::StatValue{.value = 1, .display = game.instanceId % 2 == 0 ? "Yes" : "No"},
             .standing = game.mode == 5 ? std::optional<replies::StatValue>({0, "Victory"}) : std::nullopt});
      }
      ++index;
    }
    std::string body = replies::Page(activities);
    lastBody_ = body;
    return Reply(std::move(body));
  }

  // New games on top of a character's history, each after the newest.
  void Play(const std::string& character, int games, std::mt19937& random) {
    std::lock_guard lock(mutex_);
    auto& history = histories_[character];
    std::int64_t newest = history.empty() ? 1'700'000'000 : history.front().seconds;
    std::vector<Game> added;
    for (int i = 0; i < games; ++i) {
      newest += 60 + static_cast<std::int64_t>(random() % 3600);
      added.push_back({.seconds = newest, .instanceId = nextId_++, .mode = kModes[random() % 3]});
    }
    history.insert(history.begin(), added.rbegin(), added.rend());
  }
  // Changes the values of a character's `index`th newest game, keeping its id.
  void Revise(const std::string& character, std::size_t index, double revision) {
    std::lock_guard lock(mutex_);
    histories_[character].at(index).revision = revision;
  }
  // Gives a character's `index`th newest game another activity of one digit, so that its page
  // keeps its length and changes one byte.
  void Recast(const std::string& character, std::size_t index, std::mt19937& random) {
    std::lock_guard lock(mutex_);
    Game& game = histories_[character].at(index);
    const std::int64_t now = game.reference >= 0 ? game.reference : game.instanceId % 7;
    game.reference = (now + 1 + static_cast<std::int64_t>(random() % 6)) % 7;
  }
  std::size_t Games(const std::string& character) {
    std::lock_guard lock(mutex_);
    return histories_[character].size();
  }
  std::string LastBody() const {
    std::lock_guard lock(mutex_);
    return lastBody_;
  }
  void Fail(const std::string& character, bool failing) {
    std::lock_guard lock(mutex_);
    if (failing) {
      failing_.insert(character);
    } else {
      failing_.erase(character);
    }
  }
  void Clear(const std::string& character) {
    std::lock_guard lock(mutex_);
    histories_[character].clear();
  }
  std::int64_t Oldest() const { return 1'700'000'000; }
  std::int64_t Newest() {
    std::lock_guard lock(mutex_);
    std::int64_t newest = Oldest();
    for (const auto& [id, games] : histories_) {
      if (!games.empty()) newest = std::max(newest, games.front().seconds);
    }
    return newest;
  }
  std::size_t Pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
  }

 private:
  static backend::Result<bungieApi::HttpResponse> Reply(std::string body) {
    return bungieApi::HttpResponse{.status = 200, .body = std::move(body), .redirectTo = {}};
  }
  static std::string Between(const std::string& text, const std::string& before, const std::string& after) {
    const auto begin = text.find(before);
    if (begin == std::string::npos) return {};
    const auto start = begin + before.size();
    return text.substr(start, text.find(after, start) - start);
  }

  mutable std::mutex mutex_;
  mutable std::map<std::string, std::vector<Game>> histories_;
  std::set<std::string> failing_;
  std::int64_t nextId_ = 9'000'000'000;
  mutable std::size_t requests_ = 0;
  mutable std::size_t pages_ = 0;
  mutable std::string lastBody_;  // of the last history page served
};

backend::DataQuery Range(std::int64_t from, std::int64_t to) {
  backend::DataQuery dataQuery;
  dataQuery.timeRange = {backend::Milliseconds(std::chrono::seconds(from)),
                         backend::Milliseconds(std::chrono::seconds(to))};
  return dataQuery;
}

QueryModel Model(std::vector<std::string> characters, std::int64_t mode) {
  return {.Characters = std::move(characters),
          .Profile = {.MembershipType = 3, .MembershipId = "46"},
          .ActivityMode = mode};
}

void ExpectSameFrame(const backend::Result<backend::Frame>& cached,
                     const backend::Result<backend::Frame>& walked) {
  ASSERT_EQ(cached.has_value(), walked.has_value()) << (cached ? walked.error() : cached.error()).message;
  if (!cached) {
    EXPECT_EQ(cached.error().message, walked.error().message);
    return;
  }
  ASSERT_EQ(cached->fields.size(), walked->fields.size());
  for (std::size_t i = 0; i < cached->fields.size(); ++i) {
    EXPECT_EQ(cached->fields[i].name, walked->fields[i].name);
    EXPECT_TRUE(cached->fields[i].values == walked->fields[i].values) << cached->fields[i].name;
  }
}

double StatOf(const backend::Frame& frame, std::string_view name) {
  for (const auto& stat : frame.meta.stats) {
    if (stat.displayName == name) return stat.value;
  }
  ADD_FAILURE() << "no stat " << name;
  return -1;
}

struct Fixture {
  std::shared_ptr<Upstream> upstream = std::make_shared<Upstream>();
  bungieApi::BungieAPI client{"key", {.apiOrigin = "https://api.test", .transport = upstream, .unixNow = {}}};
  std::shared_ptr<HistoryStore> store = std::make_shared<HistoryStore>();
  HistoryCache cache{store};
  backend::WorkerPool pool{4};

  backend::Result<backend::Frame> Cached(const QueryModel& model, const backend::DataQuery& range) {
    return QueryActivityHistory(client, model, range, {.context = {}, .history = &cache, .pool = &pool});
  }
  backend::Result<backend::Frame> Walked(const QueryModel& model, const backend::DataQuery& range) {
    return QueryActivityHistory(client, model, range, {});
  }
};

TEST(HistoryCache, AnswersAsAWalkWithoutItWhateverTheHistoryDoes) {
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Fixture fixture;
    for (const auto& character : kCharacters) fixture.upstream->Play(character, 200 + random() % 500, random);
    for (int step = 0; step < 8; ++step) {
      // New games arrive on some characters between queries; ranges move both ways; modes change.
      // A held game's activity changes in place now and then: its page keeps its length.
      for (const auto& character : kCharacters) {
        if (random() % 2 == 0) fixture.upstream->Play(character, random() % 300, random);
        if (random() % 3 == 0) {
          fixture.upstream->Recast(
              character, random() % std::min<std::size_t>(250, fixture.upstream->Games(character)), random);
        }
      }
      const std::int64_t oldest = fixture.upstream->Oldest() - 3600;
      const std::int64_t span = fixture.upstream->Newest() - oldest + 7200;
      std::int64_t from = oldest + static_cast<std::int64_t>(random() % span);
      std::int64_t to = oldest + static_cast<std::int64_t>(random() % span);
      if (random() % 4 != 0 && from > to) std::swap(from, to);
      std::vector<std::string> characters;
      for (int i = 0, n = 1 + static_cast<int>(random() % 3); i < n; ++i)
        characters.push_back(kCharacters[random() % 3]);
      const std::int64_t mode = random() % 2 == 0 ? 0 : kModes[random() % 3];
      const QueryModel model = Model(characters, mode);
      const auto range = Range(from, to);
      SCOPED_TRACE("step " + std::to_string(step));
      const auto cached = fixture.Cached(model, range);
      ExpectSameFrame(cached, fixture.Walked(model, range));
      if (HasFailure()) return;
    }
  }
}

TEST(HistoryCache, ARefreshAsksPageZeroAloneAndServesTheRestFromTheCache) {
  std::mt19937 random(7);
  Fixture fixture;
  fixture.upstream->Play("11", 1200, random);
  const auto everything = Range(0, 2'000'000'000);
  const auto first = fixture.Cached(Model({"11"}, 0), everything);
  ASSERT_TRUE(first);
  EXPECT_EQ(StatOf(*first, kPagesReadStat), 5);  // 1,200 activities: four full pages and a short one
  EXPECT_EQ(StatOf(*first, kFromCacheStat), 0);

  fixture.upstream->Play("11", 3, random);
  const std::size_t before = fixture.upstream->Pages();
  const auto refreshed = fixture.Cached(Model({"11"}, 0), everything);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(fixture.upstream->Pages() - before, 1U);
  EXPECT_EQ(StatOf(*refreshed, kPagesReadStat), 1);
  EXPECT_EQ(StatOf(*refreshed, kFromCacheStat), 1200 - 247);
  ExpectSameFrame(refreshed, fixture.Walked(Model({"11"}, 0), everything));
}

// A refresh whose page 0 repeats the held games shares what is held; one where a held game's
// values changed answers and holds the page's values.
TEST(HistoryCache, ARefreshAnswersTheValuesOfPageZeroWhereAHeldGameChanged) {
  std::mt19937 random(11);
  Fixture fixture;
  fixture.upstream->Play("11", 600, random);
  const auto everything = Range(0, 2'000'000'000);
  ASSERT_TRUE(fixture.Cached(Model({"11"}, 0), everything));
  ExpectSameFrame(fixture.Cached(Model({"11"}, 0), everything), fixture.Walked(Model({"11"}, 0), everything));
  for (const std::size_t index : {0U, 249U}) {
    fixture.upstream->Revise("11", index, 1000);
    const auto refreshed = fixture.Cached(Model({"11"}, 0), everything);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(StatOf(*refreshed, kPagesReadStat), 1);
    ExpectSameFrame(refreshed, fixture.Walked(Model({"11"}, 0), everything));
    // Held as revised: the next refresh, with page 0 as it is now, answers the same.
    ExpectSameFrame(fixture.Cached(Model({"11"}, 0), everything), refreshed);
  }
}

// A page 0 of the held page 0's bytes is taken from what is held, undecoded; one byte changed,
// the length kept, and it is decoded again, and its news held.
TEST(HistoryCache, APageZeroIsDecodedAgainOnlyWhenItsBytesChanged) {
  std::mt19937 random(5);
  Fixture fixture;
  fixture.upstream->Play("11", 600, random);
  const HistoryKey key{.membershipType = 3, .membershipId = "46", .characterId = "11", .activityMode = 0};
  const backend::TimeRange everything{.from = backend::Milliseconds(std::chrono::seconds(0)),
                                      .to = backend::Milliseconds(std::chrono::seconds(2'000'000'000))};
  const auto walk = [&](HistoryCache* cache, WalkCounts& counts) {
    return WalkHistory(fixture.client, key, everything, {}, cache, counts);
  };
  const auto references = [](const backend::Result<HeldSlice>& walked) {
    std::vector<std::int64_t> seen;
    if (walked) {
      for (const HeldActivity& activity : *walked) seen.push_back(activity.referenceId);
    }
    return seen;
  };
  const auto walkedAlone = [&] {
    WalkCounts counts;
    return references(walk(nullptr, counts));
  };
  WalkCounts counts;
  ASSERT_TRUE(walk(&fixture.cache, counts));
  EXPECT_EQ(counts.pagesUnchanged, 0U);

  struct Step {
    const char* name;
    bool recast;
    std::size_t unchanged;
  };
  std::string pageZero;
  for (const Step& step : {Step{"as held", false, 1}, Step{"one game recast", true, 0},
                           Step{"as held again", false, 1}, Step{"recast again", true, 0}}) {
    SCOPED_TRACE(step.name);
    if (step.recast) fixture.upstream->Recast("11", 100, random);
    WalkCounts refreshed;
    const auto answer = walk(&fixture.cache, refreshed);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(refreshed.pages, 1U);
    EXPECT_EQ(refreshed.pagesUnchanged, step.unchanged);
    // Only its bytes tell the recast page 0 from the held one, not its length.
    const std::string served = fixture.upstream->LastBody();
    if (step.recast && !pageZero.empty()) {
      EXPECT_EQ(served.size(), pageZero.size());
      EXPECT_NE(served, pageZero);
    }
    pageZero = served;
    EXPECT_EQ(references(answer), walkedAlone());
  }
}

// A process over the store a previous one filled: its first refresh asks page 0 alone and
// answers exactly what a walk without any cache gives; a blob that does not decode is dropped and
// the history walked again.
TEST(HistoryCache, ARestartedProcessAnswersFromDiskWithPageZeroAlone) {
  store::testing::ScratchFolder folder;
  std::mt19937 random(11);
  Fixture fixture;
  fixture.upstream->Play("11", 1200, random);
  const auto everything = Range(0, 2'000'000'000);
  const auto model = Model({"11"}, 0);
  const HistoryKey key{.membershipType = 3, .membershipId = "46", .characterId = "11", .activityMode = 0};
  const auto processOver = [&](const std::shared_ptr<store::Store>& disk) {
    return std::make_shared<HistoryStore>(HistoryStoreOptions{.disk = disk});
  };
  {
    auto disk = store::testing::OpenIn(folder.path());
    HistoryCache first(processOver(disk), "uid-a");
    ASSERT_TRUE(
        QueryActivityHistory(fixture.client, model, everything, {.history = &first, .pool = &fixture.pool}));
    disk->Close();
  }
  fixture.upstream->Play("11", 3, random);
  struct Case {
    std::string name;
    std::function<void(store::Store&)> spoil;
    double pages;
  };
  const Case cases[] = {
      {"as kept", [](store::Store&) {}, 1},
      {"a blob cut short",
       [&](store::Store& disk) {
         auto found = disk.Get("histories", "uid-a|3|46|11|0", kHeldFormat);
         ASSERT_TRUE(found);
         disk.Put("histories", "uid-a|3|46|11|0", std::string(kHeldFormat),
                  found->blob.substr(0, found->blob.size() / 2));
       },
       5},
      {"a blob of another key",
       [&](store::Store& disk) {
         auto found = disk.Get("histories", "uid-a|3|46|11|0", kHeldFormat);
         ASSERT_TRUE(found);
         auto kept = DecodeHeldHistory(found->blob);
         ASSERT_TRUE(kept);
         HistoryKey other = key;
         other.characterId = "22";
         disk.Put("histories", "uid-a|3|46|11|0", std::string(kHeldFormat),
                  EncodeHeldHistory(other, kept->run, kept->reachedEnd, kept->walkedInFull));
       },
       5},
      {"walked in full over a day ago",
       [&](store::Store& disk) {
         auto found = disk.Get("histories", "uid-a|3|46|11|0", kHeldFormat);
         ASSERT_TRUE(found);
         auto kept = DecodeHeldHistory(found->blob);
         ASSERT_TRUE(kept);
         disk.Put("histories", "uid-a|3|46|11|0", std::string(kHeldFormat),
                  EncodeHeldHistory(key, kept->run, kept->reachedEnd,
                                    kept->walkedInFull - std::chrono::hours(25)));
       },
       5},
  };
  // Each case spoils a copy of the kept file, so that every case starts from the same record.
  const std::string kept = store::testing::ReadFile(folder / std::string(store::kFileName));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::testing::ScratchFolder copy;
    store::testing::WriteFile(copy / std::string(store::kFileName), kept);
    {
      auto disk = store::testing::OpenIn(copy.path());
      c.spoil(*disk);
      disk->Close();
    }
    auto disk = store::testing::OpenIn(copy.path());
    HistoryCache restarted(processOver(disk), "uid-a");
    const auto refreshed = QueryActivityHistory(fixture.client, model, everything,
                                                {.history = &restarted, .pool = &fixture.pool});
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(StatOf(*refreshed, kPagesReadStat), c.pages);
    ExpectSameFrame(refreshed, fixture.Walked(model, everything));
    // Another data source's uid finds nothing of this one's.
    HistoryCache other(processOver(disk), "uid-b");
    EXPECT_FALSE(other.Find(key));
    disk->Close();
  }
}

// Every decodable blob re-encodes to the same bytes; every cut of one fails to decode.
TEST(HeldActivity, TheDiskBlobRoundTripsAndRejectsEveryCut) {
  HeldRun run(2);
  run[0] = {.period = {1'700'000'100, 5},
            .instanceId = 7,
            .mode = 5,
            .referenceId = 1,
            .directorActivityHash = -2,
            .timePlayed = "1m 30s",
            .completed = "Yes",
            .standing = "Victory"};
  run[1] = {.period = {1'700'000'000, 0},
            .instanceId = 6,
            .mode = 3,
            .referenceId = 0,
            .directorActivityHash = 0,
            .timePlayed = "",
            .completed = "No",
            .standing = ""};
  // A page's stat, one no page of this process met before, and a value the text form would lose.
  run[0].SetStat("activityDurationSeconds", 90.75);
  run[0].SetStat("heldBlobOnlyStat", -0.0);
  run[1].SetStat("kills", 1e-300);
  const HistoryKey key{.membershipType = 3, .membershipId = "46", .characterId = "11", .activityMode = 5};
  const auto walked = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'500));
  const std::string blob = EncodeHeldHistory(key, run, true, walked);
  const auto decoded = DecodeHeldHistory(blob);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->key, key);
  EXPECT_TRUE(decoded->reachedEnd);
  EXPECT_EQ(decoded->walkedInFull, walked);
  ASSERT_EQ(decoded->run.size(), 2U);
  EXPECT_EQ(decoded->run[0].standing, "Victory");
  EXPECT_EQ(decoded->run[0].period.nanos, 5);
  EXPECT_EQ(decoded->run[0].DurationSeconds(), 90);
  EXPECT_EQ(decoded->run[0].Stat("activityDurationSeconds"), 90.75);
  ASSERT_TRUE(decoded->run[0].Stat("heldBlobOnlyStat"));
  EXPECT_TRUE(std::signbit(*decoded->run[0].Stat("heldBlobOnlyStat")));
  EXPECT_FALSE(decoded->run[0].Stat("kills"));
  EXPECT_EQ(decoded->run[1].Stat("kills"), 1e-300);
  EXPECT_EQ(decoded->run[1].DurationSeconds(), 0);
  EXPECT_EQ(EncodeHeldHistory(decoded->key, decoded->run, decoded->reachedEnd, decoded->walkedInFull), blob);
  for (std::size_t size = 0; size < blob.size(); ++size)
    EXPECT_FALSE(DecodeHeldHistory(blob.substr(0, size))) << size;
  EXPECT_FALSE(DecodeHeldHistory(blob + "x"));
}

// Texts are kept once while held and go with their last holder, so that replies of ever new
// texts (a damaged or hostile web API) cannot grow the process without bound.
TEST(HeldText, IsKeptOnceWhileHeldAndGoesWithItsLastHolder) {
  const std::size_t before = HeldText::Distinct();
  {
    HeldText first("only in this test");
    HeldText second(std::string("only in this test"));
    EXPECT_TRUE(first == second) << "one text, kept once";
    EXPECT_EQ(HeldText::Distinct(), before + 1);
    HeldText copied = first;
    HeldText moved = std::move(second);
    EXPECT_TRUE(second.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    first = HeldText("another one in this test");
    EXPECT_EQ(HeldText::Distinct(), before + 2);
    copied = moved;
    EXPECT_EQ(copied, "only in this test");
    moved = HeldText();
    copied = HeldText();
    EXPECT_EQ(HeldText::Distinct(), before + 1) << "the last holder's text goes with it";
  }
  EXPECT_EQ(HeldText::Distinct(), before);

  // Games decoded from disk hold their texts as long as they live, and only so long.
  HeldRun run(3);
  for (std::size_t i = 0; i < run.size(); ++i) run[i].standing = "standing " + std::to_string(i);
  const HistoryKey key{.membershipType = 3, .membershipId = "46", .characterId = "11", .activityMode = 0};
  const std::string blob = EncodeHeldHistory(key, run, true, {});
  run.clear();
  EXPECT_EQ(HeldText::Distinct(), before);
  {
    const auto decoded = DecodeHeldHistory(blob);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->run[2].standing, "standing 2");
    EXPECT_EQ(HeldText::Distinct(), before + 3);
  }
  EXPECT_EQ(HeldText::Distinct(), before);
}

TEST(HistoryCache, AShrunkHistoryIsNeverServedFromWhatWasHeld) {
  std::mt19937 random(3);
  Fixture fixture;
  fixture.upstream->Play("11", 400, random);
  const auto everything = Range(0, 2'000'000'000);
  ASSERT_TRUE(fixture.Cached(Model({"11"}, 0), everything));

  // A deleted character: page 0 fails, and so does the query.
  fixture.upstream->Fail("11", true);
  const auto failed = fixture.Cached(Model({"11"}, 0), everything);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unable to get activity history: CharacterNotFound: gone");

  // An empty page 0 drops what was held.
  fixture.upstream->Fail("11", false);
  fixture.upstream->Clear("11");
  const auto emptied = fixture.Cached(Model({"11"}, 0), everything);
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->fields[0].Length(), 0U);
  EXPECT_EQ(fixture.store->HeldActivities(), 0U);
}

TEST(HistoryCache, TheFirstFailureInTheModelsOrderIsReported) {
  std::mt19937 random(5);
  Fixture fixture;
  for (const auto& character : kCharacters) fixture.upstream->Play(character, 600, random);
  fixture.upstream->Fail("22", true);
  fixture.upstream->Fail("33", true);
  const auto failed = fixture.Cached(Model({"11", "33", "22"}, 0), Range(0, 2'000'000'000));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unable to get activity history: CharacterNotFound: gone");
}

// ---- The store's bounds -------------------------------------------------------------------------

HeldHistory HistoryOf(std::size_t activities, std::chrono::steady_clock::time_point walked) {
  return {.run = std::make_shared<const HeldRun>(activities), .reachedEnd = true, .walkedInFull = walked};
}

// A bound of `activities` activities without stat values.
constexpr std::size_t ActivitiesBytes(std::size_t activities) { return activities * sizeof(HeldActivity); }

HistoryKey KeyOf(std::string character) {
  return {.membershipType = 3, .membershipId = "46", .characterId = std::move(character), .activityMode = 0};
}

TEST(HistoryStore, DropsTheLeastRecentlyUsedTheOldAndAnInstancesOwn) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
  const auto shared = std::make_shared<HistoryStore>(HistoryStoreOptions{
      .maxBytes = ActivitiesBytes(100), .maxAge = std::chrono::hours(24), .now = [&] { return now; }});
  HistoryStore& store = *shared;
  {
    HistoryCache first(shared);
    HistoryCache second(shared);
    first.Store(KeyOf("a"), HistoryOf(40, now));
    second.Store(KeyOf("a"), HistoryOf(40, now));  // the same key of another instance is its own
    EXPECT_TRUE(first.Find(KeyOf("a")));           // now the most recently used
    first.Store(KeyOf("b"), HistoryOf(40, now));
    EXPECT_TRUE(first.Find(KeyOf("a")));
    EXPECT_FALSE(second.Find(KeyOf("a")));  // the least recently used went
    EXPECT_EQ(store.HeldActivities(), 80U);
    EXPECT_EQ(store.HeldBytes(), ActivitiesBytes(80));

    first.Store(KeyOf("c"), HistoryOf(101, now));  // more than the whole bound: not held
    EXPECT_FALSE(first.Find(KeyOf("c")));

    now += std::chrono::hours(25);
    EXPECT_FALSE(first.Find(KeyOf("a")));  // walked in full more than a day ago
    EXPECT_EQ(store.HeldActivities(), 40U);
  }
  EXPECT_EQ(store.HeldActivities(), 0U);  // dropped with the instances
}

// A page's every value, as the full-values capture has them, and one Bungie may add.
const std::map<std::string, double> kPageValues{{"assists", 7},
                                                {"score", 0},
                                                {"kills", 294},
                                                {"averageScorePerKill", 0},
                                                {"deaths", 8},
                                                {"averageScorePerLife", 0},
                                                {"completed", 1},
                                                {"opponentsDefeated", 301},
                                                {"efficiency", 37.625},
                                                {"killsDeathsRatio", 36.75},
                                                {"killsDeathsAssists", 37.1875},
                                                {"activityDurationSeconds", 1815.9},
                                                {"team", -1},
                                                {"completionReason", 0},
                                                {"fireteamId", 1.2e18},
                                                {"startSeconds", 0.1},
                                                {"timePlayedSeconds", 1807},
                                                {"playerCount", 3},
                                                {"teamScore", 0}};

TEST(HeldActivity, HoldsEveryValueExactlyInAtMost320Bytes) {
  models::DestinyHistoricalStatsPeriodGroup activity;
  for (const auto& [stat, value] : kPageValues) activity.Values[stat].Basic.Value = value;
  for (const auto& [stat, text] :
       std::map<std::string, std::string>{{"timePlayedSeconds", "1h 12m 30s"}, {"completed", "Yes"}}) {
    activity.Values[stat].Basic.DisplayValue = text;
  }
  const HeldActivity held = HeldActivity::From(activity);
  EXPECT_LE(held.MemoryBytes(), 320U);
  EXPECT_EQ(held.timePlayed, "1h 12m 30s");
  EXPECT_EQ(held.completed, "Yes");
  EXPECT_EQ(held.standing, "");
  // A page that also has a standing: every value and all three texts, still within the bound.
  models::DestinyHistoricalStatsPeriodGroup withStanding = activity;
  withStanding.Values["standing"].Basic = {.Value = 0, .DisplayValue = "Victory"};
  const HeldActivity won = HeldActivity::From(withStanding);
  EXPECT_LE(won.MemoryBytes(), 320U);
  EXPECT_EQ(won.Stat("standing"), 0);
  EXPECT_EQ(won.standing, "Victory");
  EXPECT_EQ(won.timePlayed, held.timePlayed);
  for (const auto& [stat, value] : kPageValues) EXPECT_EQ(held.Stat(stat), value) << stat;
  EXPECT_EQ(held.DurationSeconds(), 1815);
  EXPECT_EQ(held.Stat("standing"), std::nullopt);  // not on this page: none, never 0
  EXPECT_EQ(held.Stat("neverSeenOnAnyPage"), std::nullopt);

  // An id no page had before is held by its own index, beside the others.
  activity.Values["weaponKillsSuper"].Basic.Value = 12;
  const HeldActivity more = HeldActivity::From(activity);
  EXPECT_EQ(more.Stat("weaponKillsSuper"), 12);
  EXPECT_EQ(StatIdAt(*FindStatIndex("weaponKillsSuper")), "weaponKillsSuper");
  EXPECT_EQ(more.Stat("kills"), 294);
  EXPECT_EQ(HeldActivity::From({}).MemoryBytes(), sizeof(HeldActivity));  // no values: no storage
}

}  // namespace
}  // namespace query
