/*
 * Checks how statistics queries are decoded and answered. The first tests feed JSON to the
 * decoders and compare the exact refusal messages, then check the names, units and decimals that
 * stat ids are given. The last test is a property test: it serves random game histories from a
 * local HTTPS double, runs the activity query and the statistics query over the same range, and
 * adds up the activity rows itself to predict the statistics frame. The activity frame is
 * therefore the reference, and a difference in how the two paths filter, round or label games
 * shows up as a failure.
 */
#include "pkg/query/statistics_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pkg/query/roster.h"
#include "pkg/query/stat_columns.h"
#include "tests/support/frames.h"
#include "tests/support/https_double.h"
#include "tests/support/replies.h"

namespace query {
namespace {

using testsupport::Column;

// ---- The models' stats and grouping -------------------------------------------------------------

std::string WithStats(std::string_view stats, std::string_view groupBy = "") {
  // `stats` is pasted in as raw JSON, so a caller can pass a list of the wrong kind such as [7].
  // `groupBy` is put between quotes without escaping.
  return R"({"profile":{"membershipType":3,"membershipId":"46"},"stats":)" + std::string(stats) +
         R"(,"groupBy":")" + std::string(groupBy) + "\"}";
}

TEST(StatsOfAQuery, BadListsAreRefusedNamingTheFault) {
  std::string many = "[";
  // Builds "s0" to "s32": 33 distinct, well-formed ids, so the length of the list is the one thing
  // wrong with it.
  for (int i = 0; i < 33; ++i) many += (i == 0 ? "\"s" : ",\"s") + std::to_string(i) + "\"";
  many += "]";
  // One letter and 63 more make 64 characters, the longest id accepted. The case that appends "c"
  // has 65 and is refused.
  std::string longest = "a" + std::string(63, 'b');
  struct Case {
    std::string stats;
    // No value means the list must decode; otherwise this is the whole message expected.
    std::optional<std::string> failure;
  };
  const std::vector<Case> cases = {
      {"[]", std::nullopt},
      {R"(["kills","weaponKillsSuper",")" + longest + "\"]", std::nullopt},
      {R"(["kills","1kills"])",
       R"("stats": "1kills" is not a stat id (a letter, then at most 63 letters and digits))"},
      {R"(["kill_s"])",
       R"("stats": "kill_s" is not a stat id (a letter, then at most 63 letters and digits))"},
      {R"([""])", R"("stats": "" is not a stat id (a letter, then at most 63 letters and digits))"},
      {"[\"" + longest + "c\"]",
       "\"stats\": \"" + longest + "c\" is not a stat id (a letter, then at most 63 letters and digits)"},
      {R"(["kills","deaths","kills"])", R"("stats": "kills" is asked twice)"},
      {many, R"("stats": 33 stats asked, at most 32 may be)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stats);
    // Both decoders must apply the same rules with the same words, so each case runs through the
    // two of them.
    for (const auto decode : {&DecodeActivitiesQuery, &DecodeStatisticsQuery}) {
      auto model = decode(WithStats(c.stats));
      // The error is read only when there is one, since a decoded model has none to give.
      // ASSERT_EQ also leaves the test on a mismatch, so the checks below reach error() only on a
      // real failure.
      ASSERT_EQ(model.has_value(), !c.failure) << (model ? "" : model.error().message);
      if (c.failure) {
        EXPECT_EQ(model.error().message, *c.failure);
        EXPECT_EQ(model.error().cause, backend::Cause::Input);
      }
    }
  }
  EXPECT_FALSE(DecodeActivitiesQuery(WithStats("[7]")));  // a wrong kind is a decode failure
}

TEST(StatsOfAQuery, KnownIdsHaveTheirNamesUnitsAndDecimalsOthersTheirId) {
  // Three ids with a display name of their own and one without. The columns must come back in the
  // order asked, which `expect` checks by comparing ids at the same index.
  const std::vector<std::string> ids = {"killsDeathsRatio", "kills", "activityDurationSeconds",
                                        "weaponKillsSuper"};
  auto columns = StatColumnsOf(ids);
  ASSERT_TRUE(columns.has_value());
  ASSERT_EQ(columns->size(), 4U);
  const auto expect = [&](std::size_t i, std::string_view name, std::string_view unit,
                          std::optional<std::uint16_t> decimals) {
    EXPECT_EQ((*columns)[i].id, ids[i]);
    EXPECT_EQ((*columns)[i].name, name);
    EXPECT_EQ((*columns)[i].config.unit, unit);
    EXPECT_EQ((*columns)[i].config.decimals, decimals);
  };
  expect(0, "K/D", "", 2);
  expect(1, "Kills", "", 0);
  expect(2, "Duration (s)", "s", 0);
  // An id without a known name is still accepted: its id serves as the name, and its decimals stay
  // unset, which differs from the 0 of "Kills".
  expect(3, "weaponKillsSuper", "", std::nullopt);
}

TEST(StatisticsModel, GroupByIsNoneModeCharacterOrMember) {
  // Left open after the quote of "groupBy", so that appending a value and "\"}" completes the
  // object.
  const std::string clan = R"({"clan":{"groupId":"4107001"},"stats":[],"groupBy":")";
  for (const std::string groupBy : {"", "mode", "character", "member"}) {
    // "member" is valid for a clan but not for a single profile, whose refusal is checked further
    // down.
    if (groupBy != "member") {
      EXPECT_TRUE(DecodeStatisticsQuery(WithStats("[]", groupBy)));
      EXPECT_TRUE(DecodeStatisticsOrRosterQuery(WithStats("[]", groupBy)));
    }
    auto roster = DecodeStatisticsOrRosterQuery(clan + groupBy + "\"}");
    ASSERT_TRUE(roster.has_value()) << roster.error().message;
    // std::get throws if the variant holds the other model, so this line also proves that a "clan"
    // query decodes to a roster.
    EXPECT_EQ(std::get<RosterModel>(*roster).GroupBy, groupBy);
  }
  // An unknown value gets the same message whether the query names a profile or a clan.
  for (const std::string& json : {WithStats("[]", "activity"), clan + "activity\"}"}) {
    SCOPED_TRACE(json);
    auto unknown = DecodeStatisticsOrRosterQuery(json);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              R"("groupBy": "activity" is not one of "", "mode", "character" and "member")");
    EXPECT_EQ(unknown.error().cause, backend::Cause::Input);
  }
  // One profile has no members to group by.
  auto profile = DecodeStatisticsOrRosterQuery(WithStats("[]", "member"));
  // The value itself is a known one, accepted with a clan above; it is the pairing with a single
  // profile that is refused, hence a message of its own.
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message, R"("groupBy": "member" needs a "clan" or "players")");
  EXPECT_EQ(profile.error().cause, backend::Cause::Input);

  // The stat rules hold on the roster path too. Only a part of the message is matched, as its full
  // text is checked in the first test.
  auto badStat = DecodeStatisticsOrRosterQuery(R"({"clan":{"groupId":"1"},"stats":["1x"]})");
  ASSERT_FALSE(badStat);
  EXPECT_THAT(badStat.error().message, ::testing::HasSubstr(R"("stats": "1x" is not a stat id)"));
}

// ---- Statistics agree with the activity frame ---------------------------------------------------

std::string HistoryPath(const std::string& membershipId, const std::string& characterId) {
  // The 3 is the membership type, and has to match the one put in the profile and player models
  // below, or the double would not be asked for this path.
  return "/Platform/Destiny2/3/Account/" + membershipId + "/Character/" + characterId + "/Stats/Activities/";
}

constexpr std::int64_t kFrom = 1'704'067'200;  // 2024-01-01T00:00:00Z
// Games are spread over this many days from kFrom, while each query cuts up to three days off
// either end, so some games can fall outside the range.
constexpr std::int64_t kDays = 20;

// The field of `name` with `labels` (none for one series), or null.
const backend::Field* FieldOf(const backend::Frame& frame, std::string_view name,
                              const backend::Labels& labels) {
  // Field names repeat from group to group, so the labels must match as well. The pointer returned
  // points into `frame` and is good only while the frame lives unchanged.
  for (const backend::Field& field : frame.fields) {
    if (field.name == name && field.labels == labels) return &field;
  }
  return nullptr;
}

// What one bucket of one group adds up to, from the activity frame's rows.
struct Expected {
  std::int64_t games = 0;
  std::int64_t timePlayed = 0;
  std::int64_t completions = 0;
  std::int64_t victories = 0;
  // Keyed by stat id. An id is absent until a game in the bucket has a value for it.
  std::map<std::string, double> sums;
  // How many games had a value, kept beside the sum because a sum of 0 cannot tell "no values"
  // from "values of 0", and the two give different results for ratios and means.
  std::map<std::string, int> counts;
};

TEST(StatisticsProperty, EveryBucketAddsUpTheActivityFrameOfTheSameQuery) {
  const std::vector<std::string> statIds = {"kills",
                                            "deaths",
                                            "assists",
                                            "killsDeathsRatio",
                                            "efficiency",
                                            "killsDeathsAssists",
                                            "averageScorePerKill",
                                            "score"};
  // A fixed seed repeats the same rounds on each run of a build. All data is drawn from this one
  // generator, so adding or moving a call to `between` changes everything drawn after it.
  std::mt19937 random(17);
  const auto between = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::HttpsDouble api;
    // The variable belongs to the whole process. The last argument makes it overwrite the value of
    // the round before, which named the certificate of another double.
    setenv("SSL_CERT_FILE", api.CaFile().c_str(), 1);
    const bungieApi::BungieAPI client("key", bungieApi::ClientOptions{.apiOrigin = api.Origin(),
                                                                      .transport = {},
                                                                      .unixNow = {},
                                                                      .definitions = {},
                                                                      .characterDescriptions = {}});
    // One profile, or a "players" roster of two, whose members are named by their ids.
    const bool roster = between(0, 1) == 1;
    const std::vector<std::string> members =
        roster ? std::vector<std::string>{"46", "47"} : std::vector<std::string>{"46"};
    // The index is the classType served in the profile, and later gives the label expected for
    // that character. A member has at most three characters, so the index stays inside the array.
    const std::array classes{"Titan", "Hunter", "Warlock"};
    std::map<std::string, std::vector<std::string>> characters;  // by member
    std::int64_t instance = 1;
    for (const std::string& member : members) {
      std::vector<replies::Character> profile;
      // The count is drawn once, when the loop starts. Character ids are the member's id and an
      // index, such as "460" and "461", so they differ between members.
      for (std::int64_t i = 0, count = between(1, 3); i < count; ++i) {
        characters[member].push_back(member + std::to_string(i));
        profile.push_back(
            {.id = characters[member].back(), .classType = static_cast<int>(i), .extraMembers = {}});
      }
      api.Serve("/Platform/Destiny2/3/Profile/" + member + "/", {.body = replies::Profile(profile)});
      for (const std::string& character : characters[member]) {
        std::vector<std::int64_t> periods;
        for (std::int64_t games = between(0, 40); games > 0; --games)
          periods.push_back(kFrom + between(0, kDays * 86400));
        // Histories are served newest first.
        std::ranges::sort(periods, std::ranges::greater{});
        std::vector<replies::Activity> activities;
        for (const std::int64_t period : periods) {
          // The instance number runs on across characters and members, so no two games of a round
          // share one.
          replies::Activity activity{.period = replies::Rfc3339(period),
                                     .referenceId = 1,
                                     .directorActivityHash = 2,
                                     .instanceId = instance++,
                                     .mode = std::array{5, 7, 10}[between(0, 2)]};
          // The half second makes rounding visible. Time played must be the sum of the durations
          // as the activity frame shows them: two games of 30.5 s add up to 60 or 62 according to
          // the rounding of each, but not to 61, which rounding the total would give.
          const double duration = static_cast<double>(between(30, 4000)) + 0.5;
          activity.duration = replies::StatValue{.value = duration, .display = "d"};
          const bool completed = between(0, 1) == 1;
          activity.completed =
              replies::StatValue{.value = completed ? 1.0 : 0.0, .display = completed ? "Yes" : "No"};
          // About one game in three has no standing and must count neither as a victory nor as a
          // failure to read.
          if (between(0, 2) > 0) {
            const bool won = between(0, 1) == 1;
            activity.standing =
                replies::StatValue{.value = won ? 0.0 : 1.0, .display = won ? "Victory" : "Defeat"};
          }
          for (const std::string& id : statIds) {
            // About one value in five is left out, to exercise missing stats. The rest are
            // multiples of 0.5 up to 25, which doubles hold exactly, so sums do not depend on the
            // order of adding and can be compared with EXPECT_EQ.
            if (between(0, 4) > 0) activity.values[id] = static_cast<double>(between(0, 50)) / 2;
          }
          activities.push_back(std::move(activity));
        }
        // All games are on page 0, and the empty page 1 marks the end of the history for a client
        // that asks on.
        api.ServeWhen(HistoryPath(member, character), "page", "0", {.body = replies::Page(activities)});
        api.ServeWhen(HistoryPath(member, character), "page", "1", {.body = replies::Page({})});
      }
    }

    // The upper bound leaves "member" out for a single profile, which cannot be grouped that way.
    const std::string groupBy = std::array{"", "mode", "character", "member"}[between(0, roster ? 3 : 2)];
    const QueryModel model{.Characters = characters["46"],
                           .Profile = {.MembershipType = 3, .MembershipId = "46"},
                           .ActivityMode = 0,
                           .Stats = statIds,
                           .GroupBy = groupBy};
    RosterModel rosterModel{
        .GroupId = std::nullopt, .Players = {}, .ActivityMode = 0, .Stats = statIds, .GroupBy = groupBy};
    for (const std::string& member : members) rosterModel.Players.push_back({3, member});
    backend::DataQuery dataQuery;
    // Even with both cuts at their largest, 14 of the 20 days remain, so the range is never empty.
    dataQuery.timeRange = {
        backend::Milliseconds(std::chrono::seconds(kFrom + between(0, 86400 * 3))),
        backend::Milliseconds(std::chrono::seconds(kFrom + (kDays * 86400) - between(0, 86400 * 3)))};
    dataQuery.interval =
        std::chrono::milliseconds(std::array{0, 60'000, 3'600'000, 86'400'000}[between(0, 3)]);
    // 0 sets no limit. 10 points cannot hold 14 or more daily buckets, while 43'200 exceeds the
    // 28'800 minutes in 20 days and so never limits anything.
    dataQuery.maxDataPoints = std::array{0, 10, 100, 43'200}[between(0, 3)];
    SCOPED_TRACE("groupBy \"" + groupBy + "\", " + (roster ? "a roster of two" : "one profile"));

    auto activitiesFrame = roster ? QueryRosterActivities(client, rosterModel, dataQuery)
                                  : QueryActivityHistory(client, model, dataQuery);
    ASSERT_TRUE(activitiesFrame.has_value()) << activitiesFrame.error().message;
    auto statisticsFrame = roster ? QueryRosterStatistics(client, rosterModel, dataQuery)
                                  : QueryStatistics(client, model, dataQuery);
    ASSERT_TRUE(statisticsFrame.has_value()) << statisticsFrame.error().message;
    EXPECT_EQ(statisticsFrame->meta.type, "timeseries-wide");

    // Worked out from the same three inputs the query had, so the buckets expected here must be
    // those of the statistics frame.
    auto buckets =
        statistics::ChooseBuckets(dataQuery.timeRange, dataQuery.interval, dataQuery.maxDataPoints);
    ASSERT_TRUE(buckets.has_value());
    const backend::Frame& rows = *activitiesFrame;
    const auto times = Column<backend::Time>(rows, "Time");
    const auto durations = Column<std::int64_t>(rows, "Activity duration");
    const auto completed = Column<std::string>(rows, "Completed");
    const auto modes = Column<std::string>(rows, "Activity mode");
    const bool hasStanding = FieldOf(rows, "Standing", {}) != nullptr;
    // Without a "Standing" column each row gets an empty text, which counts as no victory.
    const auto standings =
        hasStanding ? Column<std::string>(rows, "Standing") : std::vector<std::string>(times.size());
    const bool hasCharacter = FieldOf(rows, "Character", {}) != nullptr;
    // Without a "Character" column the rows are put down to "Titan", class 0, which each profile
    // here has as its first character.
    const auto described = hasCharacter ? Column<std::string>(rows, "Character")
                                        : std::vector<std::string>(times.size(), "Titan");
    const auto rowMembers =
        roster ? Column<std::string>(rows, "Member") : std::vector<std::string>(times.size(), "46");
    std::map<std::string, std::vector<std::optional<double>>> values;
    for (const std::string& id : statIds) {
      const auto columns = StatColumnsOf(std::vector{id});
      values[id] = Column<std::optional<double>>(rows, (*columns)[0].name);
    }

    std::map<std::string, std::vector<Expected>> groups;  // by label
    // An ungrouped query has its one series even without games. Modes are not prepared in advance:
    // they arise from the rows alone.
    if (groupBy.empty()) groups[""].resize(buckets->count);
    // Every character and every member is a series, with games or without; the profiles make the
    // characters these classes. A roster's characters are told apart by their member.
    for (const std::string& member : members) {
      if (groupBy == "member") groups[member].resize(buckets->count);
      for (std::size_t i = 0; groupBy == "character" && i < characters[member].size(); ++i)
        groups[(roster ? member + " " : "") + classes[i]].resize(buckets->count);
    }
    for (std::size_t r = 0; r < times.size(); ++r) {
      const auto bucket = buckets->Of(times[r]);
      const std::string label = groupBy == "mode"        ? modes[r]
                                : groupBy == "member"    ? rowMembers[r]
                                : groupBy == "character" ? (roster ? rowMembers[r] + " " : "") + described[r]
                                                         : "";
      // The group is made before the bucket is tested, so a row outside the buckets still calls
      // for a series, of zeros. Resizing again for later rows keeps what was added.
      auto& group = groups[label];
      group.resize(buckets->count);
      if (!bucket) continue;
      Expected& expected = group[*bucket];
      ++expected.games;
      expected.timePlayed += durations[r];
      expected.completions += completed[r] == "Yes" ? 1 : 0;
      expected.victories += standings[r] == "Victory" ? 1 : 0;
      for (const std::string& id : statIds) {
        // A missing value adds to neither the sum nor the count, unlike a value of 0, which adds
        // to the count.
        if (!values[id][r]) continue;
        expected.sums[id] += *values[id][r];
        ++expected.counts[id];
      }
    }

    std::size_t seriesFields = 0;
    for (const auto& [label, expectedBuckets] : groups) {
      const backend::Labels labels = groupBy.empty() ? backend::Labels{} : backend::Labels{{groupBy, label}};
      const auto counts = [&](std::string_view name) {
        const backend::Field* field = FieldOf(*statisticsFrame, name, labels);
        // An ASSERT macro cannot be used in a lambda that returns a value, so a missing field is
        // reported here and an empty vector returned.
        EXPECT_NE(field, nullptr) << name << " of " << label;
        return field ? std::get<std::vector<std::int64_t>>(field->values) : std::vector<std::int64_t>();
      };
      const auto figures = [&](const std::string& id) {
        const std::string name = (*StatColumnsOf(std::vector{id}))[0].name;
        const backend::Field* field = FieldOf(*statisticsFrame, name, labels);
        EXPECT_NE(field, nullptr) << name << " of " << label;
        std::vector<std::optional<double>> out;
        if (field == nullptr) return out;
        // Sums are stored as plain doubles, ratios and means as nullable ones. Both are copied
        // into one nullable form so that the comparisons below need not know which is which; any
        // other type leaves the result empty.
        std::visit(
            [&out]<class T>(const std::vector<T>& cells) {
              if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
                out.assign(cells.begin(), cells.end());
              }
            },
            field->values);
        return out;
      };
      const auto games = counts("Games");
      const auto played = counts("Time played");
      const auto completions = counts("Completions");
      const auto victories = counts("Victories");
      std::map<std::string, std::vector<std::optional<double>>> stats;
      for (const std::string& id : statIds) stats[id] = figures(id);
      seriesFields += 4 + statIds.size();
      for (std::size_t b = 0; b < buckets->count; ++b) {
        SCOPED_TRACE("group \"" + label + "\", bucket " + std::to_string(b));
        const Expected& e = expectedBuckets[b];
        // Stops the test before `games` is indexed if its field was missing or has the wrong
        // length.
        ASSERT_EQ(games.size(), buckets->count);
        EXPECT_EQ(games[b], e.games);
        EXPECT_EQ(played[b], e.timePlayed);
        EXPECT_EQ(completions[b], e.completions);
        EXPECT_EQ(victories[b], e.victories);
        const auto sum = [&](const char* id) { return e.sums.contains(id) ? e.sums.at(id) : 0.0; };
        // One value of kills, deaths or assists in the bucket is enough for the ratios to be
        // numbers; with none they are null.
        const bool combat =
            e.counts.contains("kills") || e.counts.contains("deaths") || e.counts.contains("assists");
        // With no deaths the ratios divide by 1, so 5 kills give 5 and not infinity.
        const double deaths = sum("deaths") == 0 ? 1 : sum("deaths");
        const auto ratio = [&](double value) { return combat ? std::optional<double>(value) : std::nullopt; };
        EXPECT_EQ(stats["kills"][b], sum("kills"));
        EXPECT_EQ(stats["deaths"][b], sum("deaths"));
        EXPECT_EQ(stats["score"][b], sum("score"));
        // Ratios come from the bucket's sums. The games' own "killsDeathsRatio" values are random
        // and unrelated to their kills and deaths, so averaging those would not match.
        EXPECT_EQ(stats["killsDeathsRatio"][b], ratio(sum("kills") / deaths));
        EXPECT_EQ(stats["efficiency"][b], ratio((sum("kills") + sum("assists")) / deaths));
        EXPECT_EQ(stats["killsDeathsAssists"][b], ratio((sum("kills") + (sum("assists") / 2)) / deaths));
        // The mean divides by the games that have the value, not by all games: 4 and 1.5 among
        // three games give 2.75.
        const int means = e.counts.contains("averageScorePerKill") ? e.counts.at("averageScorePerKill") : 0;
        EXPECT_EQ(stats["averageScorePerKill"][b],
                  means == 0 ? std::nullopt : std::optional<double>(sum("averageScorePerKill") / means));
      }
    }
    // The time field and 12 per group, four counts and eight stats: 13 for an ungrouped query, 25
    // for two members.
    EXPECT_EQ(statisticsFrame->fields.size(), 1 + seriesFields);  // no series beyond the groups
  }
}

}  // namespace
}  // namespace query
