/*
 * Draws game histories for one sample profile and renders them as JSON reply bodies. The
 * SampleData constructor fills a history per character from a weighted activity table with a
 * seeded generator, and the const body methods then filter, page and format what it stored. Paging
 * and last-played dates rely on the histories being newest first, and histories_ is matched to the
 * profile's characters by index. GameGenerator draws from the same table with a generator state of
 * its own, so its games leave the stored histories untouched.
 */
#include "tools/api-double/sample_data.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <string>

#include "tests/support/replies.h"

namespace apidouble {
namespace {

// A row is found by modeType, the number that ActivityRow's mode and modes refer to. Each number
// used there has a row here, parents 5 and 7 included, so a new activity mode needs a row too.
struct ModeRow {
  std::uint32_t hash;
  int modeType;
  const char* name;
  const char* friendlyName;
};

// The mode table; hashes are arbitrary but fixed.
constexpr std::array kModes{
    ModeRow{1164760493, 7, "PvE", "pve"},
    ModeRow{1164760504, 5, "All Crucible", "crucible"},
    ModeRow{2394616003, 3, "Strikes", "strikes"},
    ModeRow{2319502047, 46, "Nightfall", "scored_nightfall"},
    ModeRow{2043403989, 4, "Raid", "raid"},
    ModeRow{608898761, 82, "Dungeon", "dungeon"},
    ModeRow{3497767639, 6, "Explore", "patrol"},
    ModeRow{1686739444, 2, "Story", "story"},
    ModeRow{3199098680, 10, "Control", "control"},
    ModeRow{2303406226, 12, "Clash", "clash"},
    ModeRow{1826469369, 19, "Iron Banner", "iron_banner"},
    ModeRow{1673724806, 84, "Trials of Osiris", "trials_of_osiris"},
    ModeRow{1418469392, 63, "Gambit", "gambit"},
};

// Playlists and playable activities share this type. A playlist has weight 0 and no duration
// range, so it is listed in the definitions but not drawn as a game.
struct ActivityRow {
  std::uint32_t hash;
  const char* name;
  std::uint32_t directorHash;  // a playlist row of this table, or the activity itself
  int mode;
  // HasMode searches these values, so a request for the parent, such as 5, also finds Control
  // games (10, 5). The parent alone decides isPvP in the definition table.
  std::array<int, 2> modes;  // the activity's mode and its parent (0: none)
  // Both ends of the range can be drawn; the minimum must not exceed the maximum.
  int minSeconds;
  int maxSeconds;
  // Decides whether a drawn game gets a victory value. It is separate from isPvP: Gambit is
  // competitive but has no parent 5.
  bool competitive;
  int weight;  // how often it is played
};

constexpr std::uint32_t kVanguardOps = 2693136600;
constexpr std::uint32_t kCrucibleControl = 2274172949;
constexpr std::uint32_t kCrucibleClash = 2274172950;
constexpr std::uint32_t kIronBanner = 3753505781;

// The activity table: playlists (directors) first, then what is played inside them.
constexpr std::array kActivities{
    ActivityRow{kVanguardOps, "Vanguard Ops", kVanguardOps, 3, {3, 7}, 0, 0, false, 0},
    ActivityRow{kCrucibleControl, "Crucible: Control", kCrucibleControl, 10, {10, 5}, 0, 0, true, 0},
    ActivityRow{kCrucibleClash, "Crucible: Clash", kCrucibleClash, 12, {12, 5}, 0, 0, true, 0},
    ActivityRow{kIronBanner, "Iron Banner", kIronBanner, 19, {19, 5}, 0, 0, true, 0},
    ActivityRow{1035135049, "The Arms Dealer", kVanguardOps, 3, {3, 7}, 600, 1500, false, 6},
    ActivityRow{1035135050, "Lake of Shadows", kVanguardOps, 3, {3, 7}, 700, 1600, false, 5},
    ActivityRow{1035135051, "The Inverted Spire", kVanguardOps, 3, {3, 7}, 800, 1800, false, 5},
    ActivityRow{1035135052, "Exodus Crash", kVanguardOps, 3, {3, 7}, 700, 1700, false, 4},
    ActivityRow{3145298904, "Nightfall: The Ordeal", 3145298904, 46, {46, 7}, 1200, 2700, false, 4},
    ActivityRow{2122313384, "Last Wish", 2122313384, 4, {4, 7}, 3600, 9000, false, 1},
    ActivityRow{4148187374, "Prophecy", 4148187374, 82, {82, 7}, 1800, 4200, false, 2},
    ActivityRow{3497767640, "The Cosmodrome", 3497767640, 6, {6, 7}, 300, 2400, false, 3},
    ActivityRow{1686739445, "A Spark of Hope", 1686739445, 2, {2, 7}, 900, 1800, false, 1},
    ActivityRow{750001803, "Javelin-4", kCrucibleControl, 10, {10, 5}, 480, 900, true, 6},
    ActivityRow{750001804, "Midtown", kCrucibleControl, 10, {10, 5}, 480, 900, true, 5},
    ActivityRow{750001805, "Altar of Flame", kCrucibleClash, 12, {12, 5}, 420, 780, true, 4},
    ActivityRow{750001806, "Wormhaven", kIronBanner, 19, {19, 5}, 540, 960, true, 3},
    ActivityRow{1673724807, "Trials of Osiris", 1673724807, 84, {84, 5}, 300, 720, true, 2},
    ActivityRow{1418469393, "Gambit", 1418469393, 63, {63, 0}, 720, 1200, true, 4},
};

}  // namespace

// A small fixed-seed generator, so every start produces the same history.
class Lcg {
 public:
  // The class stands outside the unnamed namespace because the header forward-declares it for
  // GameGenerator's pointer.
  explicit Lcg(std::uint64_t seed) : state_(seed) {}
  std::uint32_t Next() {
    // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus, so the overflow is
    // intended and well defined.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of a generator with a power-of-two modulus repeat after short cycles, so the
    // top 31 bits are used instead.
    return static_cast<std::uint32_t>(state_ >> 33U);
  }
  // Both ends are included, and high must be at least low, since the remainder is taken by the
  // size of the range. Between(1, 55) gives 1 + Next() % 55. Each call uses up one draw, even when
  // low equals high.
  int Between(int low, int high) {
    return low + static_cast<int>(Next() % static_cast<std::uint32_t>(high - low + 1));
  }

 private:
  std::uint64_t state_;
};

namespace {

int TotalWeight() {
  int total = 0;
  for (const auto& row : kActivities) total += row.weight;
  return total;
}

// One game drawn from the activity table by its weights.
Activity DrawActivity(Lcg& random, std::int64_t period, std::int64_t instanceId) {
  // Computed on the first call and kept, as the table is constant. The weights add up to 55 at
  // present.
  static const int totalWeight = TotalWeight();
  int pick = random.Between(1, totalWeight);
  const ActivityRow* row = kActivities.data();
  for (const auto& candidate : kActivities) {
    // Each weight is taken off the pick until it reaches zero or less. A pick of 13 passes the
    // playlists unchanged, becomes 7 after The Arms Dealer and 2 after Lake of Shadows, then -3 at
    // The Inverted Spire, which is chosen. Row order therefore matters: moving rows changes which
    // game a seed yields.
    pick -= candidate.weight;
    if (pick <= 0 && candidate.weight > 0) {
      row = &candidate;
      break;
    }
  }
  Activity activity;
  activity.periodSeconds = period;
  activity.referenceId = row->hash;
  activity.directorActivityHash = row->directorHash;
  activity.instanceId = instanceId;
  activity.mode = row->mode;
  for (const int mode : row->modes) {
    // The 0 that marks a missing parent is dropped, so Gambit ends up with the single mode 63.
    if (mode != 0) activity.modes.push_back(mode);
  }
  // The draws from here on happen in a fixed order from the shared generator. Adding, removing or
  // swapping one changes every later game of the same seed.
  activity.durationSeconds = random.Between(row->minSeconds, row->maxSeconds);
  activity.timePlayedSeconds = std::max(60, activity.durationSeconds - random.Between(0, 120));
  // Eight of the ten possible values, 0 to 7, count as completed.
  activity.completed = random.Between(0, 9) < 8;
  // Other games leave victory unset, which ActivityJson reads as "no standing". They also use one
  // draw fewer.
  if (row->competitive) activity.victory = random.Between(0, 1) == 0;
  return activity;
}

// 754 seconds become "12m 34s"; seconds are not padded, so 605 gives "10m 5s".
std::string MinutesSeconds(int seconds) {
  return std::to_string(seconds / 60) + "m " + std::to_string(seconds % 60) + "s";
}

std::string ActivityJson(const Activity& activity) {
  const auto stat = [](int seconds) {
    return replies::StatValue{.value = static_cast<double>(seconds), .display = MinutesSeconds(seconds)};
  };
  // The combat values every real page carries beside those above, from the instance id alone so
  // that the rest of the sample stays as it was.
  const auto id = static_cast<std::uint64_t>(activity.instanceId);
  // The three counts are read from the id like digits with bases 31, 13 and 11, where 403 is 31 *
  // 13. Id 9000000000 gives 20 kills, 2 deaths and 9 assists, hence an efficiency of 29 / 2 =
  // 14.5.
  const double kills = static_cast<double>(id % 31);
  const double deaths = static_cast<double>((id / 31) % 13);
  const double assists = static_cast<double>((id / 403) % 11);
  // With no deaths the ratios divide by 1, which keeps infinity and NaN out of the JSON.
  const double divisor = deaths == 0 ? 1 : deaths;
  // The tests on victory in this map ask whether it is set, not whether the game was won, so a
  // lost competitive game also gets team 17 and a teamScore.
  const std::map<std::string, double> values{
      {"kills", kills},
      {"deaths", deaths},
      {"assists", assists},
      {"opponentsDefeated", kills + assists},
      {"efficiency", (kills + assists) / divisor},
      {"killsDeathsRatio", kills / divisor},
      {"killsDeathsAssists", (kills + (assists / 2)) / divisor},
      {"score", kills * 100},
      {"averageScorePerKill", kills == 0 ? 0 : 100},
      {"averageScorePerLife", kills * 100 / (deaths + 1)},
      {"team", activity.victory ? 17 : -1},
      {"completionReason", activity.completed ? 0 : 255},
      {"fireteamId", static_cast<double>(id * 7919 % 1'000'000'007)},
      {"startSeconds", static_cast<double>(id % 60)},
      {"playerCount", static_cast<double>(1 + (id % 6))},
      {"teamScore", activity.victory ? kills * 100 : 0},
  };
  // Standing counts places from zero: 0 is a victory and 1 a defeat. Here victory is first tested
  // for being set and then dereferenced for the result.
  return replies::ActivityJson({
      .period = replies::Rfc3339(activity.periodSeconds),
      .referenceId = activity.referenceId,
      .directorActivityHash = activity.directorActivityHash,
      .instanceId = activity.instanceId,
      .mode = activity.mode,
      .modes = {activity.modes.begin(), activity.modes.end()},
      .duration = stat(activity.durationSeconds),
      .timePlayed = stat(activity.timePlayedSeconds),
      .completed = replies::StatValue{.value = activity.completed ? 1.0 : 0.0,
                                      .display = activity.completed ? "Yes" : "No"},
      .standing = activity.victory ? std::optional<replies::StatValue>(
                                         {.value = *activity.victory ? 0.0 : 1.0,
                                          .display = *activity.victory ? "Victory" : "Defeat"})
                                   : std::nullopt,
      .extraStats = 0,
      .values = values,
  });
}

// Mode 0 matches every game. Any other mode may be the game's own or its parent, since both are in
// modes.
bool HasMode(const Activity& activity, int mode) {
  return mode == 0 || std::ranges::find(activity.modes, mode) != activity.modes.end();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

SampleData::SampleData(const Options& options) {
  // Must be set before the loop below, which makes one history per character listed here.
  profile_ = Profile{3,
                     "4611686018400012345",
                     "Qelmira Guardian",
                     {{"2305843009300000001", 0}, {"2305843009300000002", 1}, {"2305843009300000003", 2}}};

  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(options.now.time_since_epoch()).count();
  // A positive days wins over weeks. The default of 6 weeks is 3628800 seconds.
  const std::int64_t span =
      (options.days > 0 ? std::int64_t{options.days} : std::int64_t{options.weeks} * 7) * 24 * 3600;
  // The average distance between two games: 3628800 / 300 = 12096 seconds by default. The inner
  // max avoids dividing by zero when no activities are wanted, and the outer one keeps games at
  // least a minute apart on average.
  const std::int64_t gap = std::max<std::int64_t>(span / std::max(options.activitiesPerCharacter, 1), 60);
  // Declared outside the loop so that ids stay unique across characters: with 300 games each, the
  // second character starts at 9000000300.
  std::int64_t instanceId = 9000000000;

  for (std::size_t index = 0; index < profile_.characters.size(); ++index) {
    // Each character has its own seed, so the draws for one do not depend on how many were made
    // for another.
    Lcg random(0x51e1'a000 + index);
    std::vector<Activity> history;
    history.reserve(static_cast<std::size_t>(options.activitiesPerCharacter));
    // The newest game starts 5 to 60 minutes before now.
    std::int64_t period = now - random.Between(300, 3600);
    for (int n = 0; n < options.activitiesPerCharacter; ++n) {
      history.push_back(DrawActivity(random, period, instanceId++));
      // Stepping back in time is what makes the history newest first. The step is between half and
      // one and a half times the gap, 6048 to 18144 seconds by default, so the games cover roughly
      // the whole span.
      period -= random.Between(static_cast<int>(gap / 2), static_cast<int>(gap * 3 / 2));
    }
    histories_.push_back(std::move(history));
  }
}

std::string SampleData::ManifestBody() const {
  // Hands out the same path constants that the header makes public, so whoever serves the tables
  // can match requests against them.
  return replies::Manifest(kActivityTablePath, kModeTablePath, ",\"version\":\"qelmira-sample-1\"");
}

// What the web API's definitions carry beside a name.
constexpr std::string_view kDisplayExtras = ",\"description\":\"\",\"hasIcon\":false";

std::string SampleData::ActivityDefinitionTable() const {
  std::vector<replies::ActivityRow> rows;
  for (std::size_t i = 0; i < kActivities.size(); ++i) {
    const auto& row = kActivities[i];
    // The index is the row's position in kActivities, so reordering that table changes it.
    rows.push_back({.hash = row.hash,
                    .name = row.name,
                    .extraDisplayProperties = std::string(kDisplayExtras),
                    .extraMembers = ",\"directActivityModeType\":" + std::to_string(row.mode) +
                                    ",\"isPvP\":" + (row.modes[1] == 5 ? "true" : "false") +
                                    ",\"index\":" + std::to_string(i) + ",\"redacted\":false"});
  }
  return replies::ActivityTable(rows);
}

std::string SampleData::ActivityModeDefinitionTable() const {
  std::vector<replies::ModeRow> rows;
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    const auto& row = kModes[i];
    rows.push_back({.hash = row.hash,
                    .modeType = row.modeType,
                    .name = row.name,
                    .extraDisplayProperties = std::string(kDisplayExtras),
                    .extraMembers = ",\"friendlyName\":" + replies::Quoted(row.friendlyName) +
                                    ",\"display\":true,\"order\":" + std::to_string(i) +
                                    ",\"index\":" + std::to_string(i) + ",\"redacted\":false"});
  }
  return replies::ModeTable(rows);
}

std::string SampleData::ProfileBody(int membershipType, std::string_view membershipId,
                                    bool withProfileComponent) const {
  // The demo profile, and the profile that the plugin's health check asks for.
  const bool known = (membershipType == profile_.membershipType && membershipId == profile_.membershipId) ||
                     (membershipType == 2 && membershipId == "4611686018522648296");
  if (!known) {
    return replies::Failure("DestinyAccountNotFound",
                            "We were unable to find your Destiny account information.");
  }
  std::vector<replies::Character> characters;
  for (std::size_t i = 0; i < profile_.characters.size(); ++i) {
    const auto& character = profile_.characters[i];
    const auto& history = histories_[i];
    // The front of a history is its newest game. An empty history falls back to 0, the Unix epoch.
    const std::int64_t lastPlayed = history.empty() ? 0 : history.front().periodSeconds;
    characters.push_back(
        {.id = character.id,
         .classType = character.classType,
         .extraMembers = ",\"membershipId\":" + replies::Quoted(membershipId) +
                         ",\"membershipType\":" + std::to_string(membershipType) +
                         ",\"dateLastPlayed\":" + replies::Quoted(replies::Rfc3339(lastPlayed)) +
                         ",\"light\":" + std::to_string(1810 + i)});
  }
  if (!withProfileComponent) return replies::Profile(characters);
  // The Bungie name the player search finds the demo profile by.
  return replies::Profile({.groupId = {},
                           .membershipType = membershipType,
                           .membershipId = std::string(membershipId),
                           .displayName = profile_.displayName,
                           .bungieName = profile_.displayName,
                           .bungieNameCode = 42},
                          characters);
}

std::string SampleData::ActivityPageBody(std::string_view characterId, int mode, int page, int count) const {
  const auto character = std::ranges::find(profile_.characters, characterId, &Character::id);
  // An unknown character is answered like an empty history, not with a failure reply.
  if (character == profile_.characters.end()) return HistoryPageBody({}, mode, page, count);
  // The iterator's distance from the start is the character's index, which also selects its
  // history.
  return HistoryPageBody(histories_[static_cast<std::size_t>(character - profile_.characters.begin())], mode,
                         page, count);
}

std::string HistoryPageBody(const std::vector<Activity>& history, int mode, int page, int count) {
  std::string activities;
  if (page >= 0 && count > 0) {
    // Widened before multiplying, so a large page times count does not overflow int.
    const std::size_t first = static_cast<std::size_t>(page) * static_cast<std::size_t>(count);
    std::size_t seen = 0;
    std::size_t taken = 0;
    for (const auto& activity : history) {
      if (!HasMode(activity, mode)) continue;
      // Only games that pass the mode filter are counted, so pages are cut from the filtered list.
      // Page 2 with a count of 10 skips matches 0 to 19 and takes 20 to 29.
      if (seen++ < first) continue;
      activities += (activities.empty() ? "" : ",") + ActivityJson(activity);
      if (++taken == static_cast<std::size_t>(count)) break;
    }
  }
  // Past the end of a history the web API answers an empty payload.
  return replies::Envelope(activities.empty() ? "{}" : "{\"activities\":[" + activities + "]}");
}

GameGenerator::GameGenerator(std::uint64_t seed) : random_(std::make_unique<Lcg>(seed)) {}
// Defined here, where Lcg is complete, because unique_ptr needs the full type to delete it.
GameGenerator::~GameGenerator() = default;

Activity GameGenerator::Next(std::int64_t period, std::int64_t instanceId) {
  // Next and Between advance the same generator, so repeating a run takes the same seed and the
  // same sequence of calls to both.
  return DrawActivity(*random_, period, instanceId);
}

int GameGenerator::Between(int low, int high) { return random_->Between(low, high); }

std::string SampleData::PlayerSearchBody(std::string_view name) const {
  const std::string wanted = Lower(name);
  // An empty name is refused explicitly because find would match it at position 0. The search
  // covers the display name without its code: "guard" matches, but "Qelmira Guardian#0042" does
  // not.
  if (wanted.empty() || Lower(profile_.displayName).find(wanted) == std::string::npos) return "[]";
  // The suffix #0042 must agree with the bungieNameCode of 42 in ProfileBody. The body is a bare
  // array without the envelope, and lastPlayed comes from the first character's history alone.
  return "[{\"bnetId\":0,\"bungieName\":" + replies::Quoted(profile_.displayName + "#0042") +
         ",\"displayName\":" + replies::Quoted(profile_.displayName) +
         ",\"membershipId\":" + replies::Quoted(profile_.membershipId) +
         ",\"membershipType\":" + std::to_string(profile_.membershipType) +
         ",\"crossSaveOverride\":{\"membershipId\":\"\",\"membershipType\":0},\"emblemHash\":1907674139,"
         "\"lastPlayed\":" +
         replies::Quoted(
             replies::Rfc3339(histories_.front().empty() ? 0 : histories_.front().front().periodSeconds)) +
         ",\"score\":1}]";
}

std::string SampleData::MissingKeyBody() {
  return replies::Failure("ApiKeyMissingFromRequest", "Please add valid X-API-Key header to request.", 2102);
}

}  // namespace apidouble
