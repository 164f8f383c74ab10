/*
 * Builds JSON reply bodies for tests by joining strings. Small helpers render one activity,
 * character, member or group; the page, profile and group functions list those fragments and wrap
 * them in Envelope, while Failure and the definition tables make bodies without it. GenerateClan
 * produces repeatable clan data, which ClanMembersPage and ClanMemberProfile send through the same
 * helpers, so both describe the same members. Raw pieces such as `extraMembers` are inserted
 * unchecked: they must be valid JSON members that begin with a comma.
 */
#include "tests/support/replies.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "backend/json_text.h"

namespace replies {
namespace {

// An empty list gives an empty string, so callers can put the result straight between brackets or
// braces. Parts should not be empty, since the separator depends on whether anything has been
// joined yet.
std::string Joined(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : ",") + part;
  return joined;
}

// Gives a member without braces around it, ready to be joined into a `values` object; the id
// serves both as the key and as `statId`.
std::string Stat(std::string_view id, const StatValue& stat) {
  return Quoted(id) + ":{\"statId\":" + Quoted(id) + ",\"basic\":{\"value\":" + Number(stat.value) +
         ",\"displayValue\":" + Quoted(stat.display) + "}}";
}

}  // namespace

// The result includes the surrounding quotes, so callers add none.
std::string Quoted(std::string_view text) {
  return backend::json::QuoteString(text, backend::json::kReplyBodyStrings);
}

std::string Rfc3339(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds(unixSeconds)};
  // Rounding down, not towards zero, keeps the time of day positive before 1970: -1 gives
  // 1969-12-31T23:59:59Z.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(clock.hours().count()),
                static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  return text.data();
}

// std::to_chars writes the shortest text that reads back as the same double, whatever the locale:
// 600.5 gives `600.5` and 1.0 gives `1`. The value must be finite, as JSON has no form for
// infinity or NaN.
std::string Number(double value) {
  std::array<char, 32> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
  return {text.data(), written.ptr};
}

// `response` is inserted as it stands, so it must already be JSON; a plain string has to go
// through Quoted first.
std::string Envelope(std::string_view response) {
  return "{\"Response\":" + std::string(response) +
         ",\"ErrorCode\":1,\"ThrottleSeconds\":0,\"ErrorStatus\":\"Success\",\"Message\":\"Ok\","
         "\"MessageData\":{}}";
}

// Carries the same status members as Envelope but no `Response` at all.
std::string Failure(std::string_view status, std::string_view message, int errorCode, int throttleSeconds) {
  return "{\"ErrorCode\":" + std::to_string(errorCode) +
         ",\"ThrottleSeconds\":" + std::to_string(throttleSeconds) + ",\"ErrorStatus\":" + Quoted(status) +
         ",\"Message\":" + Quoted(message) + ",\"MessageData\":{}}";
}

Activity CompletedActivity(std::int64_t referenceId, std::int64_t directorActivityHash, std::int64_t mode) {
  return {.referenceId = referenceId,
          .directorActivityHash = directorActivityHash,
          .mode = mode,
          .duration = StatValue{.value = 600.5, .display = "10m 0s"},
          .timePlayed = StatValue{.value = 600, .display = "10m 0s"},
          .completed = StatValue{.value = 1, .display = "Yes"}};
}

std::string ActivityJson(const Activity& activity) {
  std::vector<std::string> values;
  // Pointers avoid copying the optionals. A stat that is not set is left out of `values` entirely,
  // not written as null.
  const std::pair<std::string_view, const std::optional<StatValue>*> stats[] = {
      {"activityDurationSeconds", &activity.duration},
      {"timePlayedSeconds", &activity.timePlayed},
      {"completed", &activity.completed},
      {"standing", &activity.standing},
  };
  for (const auto& [id, stat] : stats) {
    if (stat->has_value()) values.push_back(Stat(id, **stat));
  }
  // Filler to make a reply larger: `extraStats` of 3 adds stat0, stat1 and stat2 with values 0,
  // 1.5 and 3. The display text stays the same for all of them.
  for (int i = 0; i < activity.extraStats; ++i) {
    values.push_back(Stat("stat" + std::to_string(i), {.value = i * 1.5, .display = "1.5"}));
  }
  // Nothing removes duplicates, so an id here that repeats one from above would appear twice in
  // the object.
  for (const auto& [id, value] : activity.values)
    values.push_back(Stat(id, {.value = value, .display = Number(value)}));
  std::vector<std::string> modes;
  for (const auto mode : activity.modes) modes.push_back(std::to_string(mode));
  // `instanceId` is sent as a quoted string, while the other ids and hashes of the activity are
  // numbers.
  return "{\"period\":" + Quoted(activity.period) +
         ",\"activityDetails\":{\"referenceId\":" + std::to_string(activity.referenceId) +
         ",\"directorActivityHash\":" + std::to_string(activity.directorActivityHash) + ",\"instanceId\":\"" +
         std::to_string(activity.instanceId) + "\",\"mode\":" + std::to_string(activity.mode) +
         ",\"modes\":[" + Joined(modes) + "],\"isPrivate\":false,\"membershipType\":3},\"values\":{" +
         Joined(values) + "}}";
}

std::string Page(const std::vector<Activity>& activities) {
  // A page with no activities lacks the `activities` member altogether; it does not hold an empty
  // array.
  if (activities.empty()) return Envelope("{}");
  std::vector<std::string> listed;
  for (const auto& activity : activities) listed.push_back(ActivityJson(activity));
  return Envelope("{\"activities\":[" + Joined(listed) + "]}");
}

// Makes one copy of `like` per period. The period's seconds double as the instance id, so
// different periods give different ids and a repeated period repeats its id.
std::string PageAt(const std::vector<std::int64_t>& periods, const Activity& like) {
  std::vector<Activity> activities;
  for (const auto seconds : periods) {
    Activity activity = like;
    activity.period = Rfc3339(seconds);
    activity.instanceId = seconds;
    activities.push_back(std::move(activity));
  }
  return Page(activities);
}

// Times run from newer to older, `first` being the number of minutes to skip: MinutesApart(10000,
// 2, 3) gives 9880, 9820, 9760. Passing the running total as `first` continues where an earlier
// page ended.
std::vector<std::int64_t> MinutesApart(std::int64_t newest, std::int64_t first, std::int64_t count) {
  std::vector<std::int64_t> periods;
  // Without the clamp a negative count would turn into a huge size and make reserve throw; as it
  // is, the result is empty.
  periods.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::int64_t i = first; i < first + count; ++i) periods.push_back(newest - (60 * i));
  return periods;
}

namespace {

// Returns the bare `characters` member so that both Profile overloads can place it in their own
// object. A character without `lastPlayed` gets no `dateLastPlayed`.
std::string CharactersComponent(const std::vector<Character>& characters) {
  std::vector<std::string> data;
  for (const auto& character : characters) {
    std::string lastPlayed;
    if (character.lastPlayed) lastPlayed = ",\"dateLastPlayed\":" + Quoted(Rfc3339(*character.lastPlayed));
    data.push_back(Quoted(character.id) + ":{\"characterId\":" + Quoted(character.id) + lastPlayed +
                   ",\"classType\":" + std::to_string(character.classType) + character.extraMembers + "}");
  }
  return "\"characters\":{\"data\":{" + Joined(data) + "},\"privacy\":1}";
}

}  // namespace

std::string Profile(const std::vector<Character>& characters) {
  return Envelope("{" + CharactersComponent(characters) + "}");
}

std::string Profile(const GroupMember& user, const std::vector<Character>& characters) {
  std::vector<std::string> ids;
  // The profile's date is the latest of its characters' dates. Starting from 0 means that without
  // any such date it reads 1970-01-01T00:00:00Z.
  std::int64_t lastPlayed = 0;
  for (const auto& character : characters) {
    ids.push_back(Quoted(character.id));
    lastPlayed = std::max(lastPlayed, character.lastPlayed.value_or(0));
  }
  return Envelope("{\"profile\":{\"data\":{\"userInfo\":" + UserInfoCardJson(user) + ",\"dateLastPlayed\":" +
                  Quoted(Rfc3339(lastPlayed)) + ",\"versionsOwned\":31,\"characterIds\":[" + Joined(ids) +
                  "],\"seasonHashes\":[2809059425,2809059426,2809059427],\"eventCardHashesOwned\":[],"
                  "\"currentSeasonHash\":2809059427,\"currentSeasonRewardPowerCap\":1999,"
                  "\"currentGuardianRank\":6,\"lifetimeHighestGuardianRank\":7,\"renewedGuardianRank\":0},"
                  "\"privacy\":1}," +
                  CharactersComponent(characters) + "}");
}

// Here `data` is absent, unlike Profile with no characters, which sends an empty `data` object.
std::string ProfileWithoutData() { return Envelope("{\"characters\":{\"privacy\":1}}"); }

std::string Manifest(std::string_view activityTablePath, std::string_view modeTablePath,
                     std::string_view extraMembers) {
  // `extraMembers` lands beside `jsonWorldComponentContentPaths`, not inside it.
  return Envelope("{\"jsonWorldComponentContentPaths\":{\"en\":{\"DestinyActivityDefinition\":" +
                  Quoted(activityTablePath) + ",\"DestinyActivityModeDefinition\":" + Quoted(modeTablePath) +
                  "}}" + std::string(extraMembers) + "}");
}

// The table is a bare object without the envelope. Each row's hash is written twice, as the string
// key and as the number in `hash`, so rows need distinct hashes to keep the keys unique.
// `extraDisplayProperties` goes inside `displayProperties`, `extraMembers` after it.
std::string ActivityTable(const std::vector<ActivityRow>& rows) {
  std::vector<std::string> entries;
  for (const auto& row : rows) {
    const std::string hash = std::to_string(row.hash);
    entries.push_back("\"" + hash + "\":{\"displayProperties\":{\"name\":" + Quoted(row.name) +
                      row.extraDisplayProperties + "}" + row.extraMembers + ",\"hash\":" + hash + "}");
  }
  return "{" + Joined(entries) + "}";
}

// Same layout as ActivityTable, with `modeType` added to each entry.
std::string ModeTable(const std::vector<ModeRow>& rows) {
  std::vector<std::string> entries;
  for (const auto& row : rows) {
    const std::string hash = std::to_string(row.hash);
    entries.push_back("\"" + hash + "\":{\"displayProperties\":{\"name\":" + Quoted(row.name) +
                      row.extraDisplayProperties + "},\"modeType\":" + std::to_string(row.modeType) +
                      row.extraMembers + ",\"hash\":" + hash + "}");
  }
  return "{" + Joined(entries) + "}";
}

// ---- Groups ---------------------------------------------------------------------------------------

// The web API's text for this failure is only known as far as "The user has"; the rest is ours.
std::string PrivacyRestriction() {
  return Failure("DestinyPrivacyRestriction", "The user has chosen for this data to be private.", 1665);
}

std::string GroupNotFound() { return Failure("GroupNotFound", "The group was not found.", 622); }

std::string ClanNotFound() { return Failure("ClanNotFound", "The clan was not found.", 686); }

// With `groupCard` the members seen only in group replies come first, ending in a comma because
// `crossSaveOverride` always follows.
std::string UserInfoCardJson(const GroupMember& member, bool groupCard) {
  std::string card = "{";
  if (groupCard) {
    card += "\"LastSeenDisplayName\":" + Quoted(member.displayName) +
            ",\"LastSeenDisplayNameType\":" + std::to_string(member.membershipType) +
            ",\"iconPath\":\"/img/theme/bungienet/icons/steamLogo.png\",";
  }
  card += "\"crossSaveOverride\":" + std::to_string(member.membershipType) +
          ",\"applicableMembershipTypes\":[" + std::to_string(member.membershipType) +
          "],\"isPublic\":false,\"membershipType\":" + std::to_string(member.membershipType) +
          ",\"membershipId\":" + Quoted(member.membershipId) +
          ",\"displayName\":" + Quoted(member.displayName);
  // Name and code go together: an empty name drops both. The code is a plain number, so 7 is sent
  // as 7 without leading zeros.
  if (!member.bungieName.empty()) {
    card += ",\"bungieGlobalDisplayName\":" + Quoted(member.bungieName) +
            ",\"bungieGlobalDisplayNameCode\":" + std::to_string(member.bungieNameCode);
  }
  return card + "}";
}

std::string GroupMemberJson(const GroupMember& member) {
  const std::string card = UserInfoCardJson(member, true);
  std::string json = "{\"memberType\":" + std::to_string(member.memberType) +
                     ",\"isOnline\":" + (member.isOnline ? "true" : "false");
  // This time is sent as unix seconds in a quoted string, whereas `joinDate` is a formatted date;
  // when unset, the member is left out.
  if (member.lastOnlineStatusChange) {
    json += ",\"lastOnlineStatusChange\":\"" + std::to_string(*member.lastOnlineStatusChange) + "\"";
  }
  return json + ",\"groupId\":" + Quoted(member.groupId) + ",\"destinyUserInfo\":" + card +
         ",\"bungieNetUserInfo\":{},\"joinDate\":" + Quoted(Rfc3339(member.joinDate)) + "}";
}

// `page`, `hasMore` and `totalResults` are sent as given and never checked against `members`,
// which lets a test describe any paging state. ClanMembersPage works out consistent ones.
std::string MembersPage(const std::vector<GroupMember>& members, int page, bool hasMore, int totalResults) {
  std::vector<std::string> listed;
  for (const auto& member : members) listed.push_back(GroupMemberJson(member));
  return Envelope("{\"results\":[" + Joined(listed) + "],\"totalResults\":" + std::to_string(totalResults) +
                  ",\"hasMore\":" + (hasMore ? "true" : "false") +
                  ",\"query\":{\"itemsPerPage\":100,\"currentPage\":" + std::to_string(page) +
                  "},\"useTotalResults\":true}");
}

std::string GroupJson(const Group& group) {
  return "{\"groupId\":" + Quoted(group.groupId) + ",\"name\":" + Quoted(group.name) +
         ",\"groupType\":1,\"membershipIdCreated\":\"17506516\",\"creationDate\":\"2020-01-24T20:39:16."
         "063Z\","
         "\"about\":\"\",\"tags\":[],\"memberCount\":" +
         std::to_string(group.memberCount) +
         ",\"isPublic\":true,\"motto\":\"\",\"features\":{\"maximumMembers\":100},\"clanInfo\":{"
         "\"d2ClanProgressions\":{\"584850370\":{\"progressionHash\":584850370,\"level\":6}},"
         "\"clanCallsign\":" +
         Quoted(group.callsign) + ",\"clanBannerData\":{\"decalId\":4142223388}}}";
}

std::string GroupResponse(const Group& group, const GroupMember& founder) {
  return Envelope("{\"detail\":" + GroupJson(group) + ",\"founder\":" + GroupMemberJson(founder) +
                  ",\"alliedIds\":[],\"allianceStatus\":0,\"currentUserMemberMap\":{}}");
}

std::string GroupsForMember(const GroupMember& member, const std::vector<Group>& groups) {
  std::vector<std::string> inactive;
  std::vector<std::string> listed;
  for (const auto& group : groups) {
    inactive.push_back(Quoted(group.groupId) + ":false");
    // The copy makes the member's `groupId` agree with the group it is listed under, whatever id
    // `member` came with.
    GroupMember inGroup = member;
    inGroup.groupId = group.groupId;
    listed.push_back("{\"member\":" + GroupMemberJson(inGroup) + ",\"group\":" + GroupJson(group) + "}");
  }
  return Envelope(
      "{\"areAllMembershipsInactive\":{" + Joined(inactive) + "},\"results\":[" + Joined(listed) +
      "],\"totalResults\":" + std::to_string(groups.size()) +
      ",\"hasMore\":false,\"query\":{\"itemsPerPage\":0,\"currentPage\":1},\"useTotalResults\":true}");
}

// The same options always give the same clan. Braced initialisers run left to right, so each
// member draws its name code before its last online time; adding or moving a draw changes the
// values that follow.
Clan GenerateClan(const ClanOptions& options) {
  // Names as players choose them: plain, non-ASCII, with and without a Bungie name.
  constexpr std::array<std::string_view, 8> kNames{"Ashfall", "Régo",      "N3m☯-san", "Kestrel",
                                                   "Vesper",  "extence!™", "Orin",     "Tallow"};
  std::uint64_t state = options.seed;
  const auto next = [&state](std::uint32_t below) {
    // A linear congruential step, wrapping modulo 2^64. The low bits of such a generator repeat
    // quickly, so only the top 31 are used. `below` must not be 0.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33U) % below;
  };
  Clan clan;
  clan.group = {.groupId = options.groupId,
                .name = options.name,
                .callsign = options.callsign,
                .memberCount = options.members};
  for (int i = 0; i < options.members; ++i) {
    // The first eight members get the plain names; later ones add their index to stay distinct, so
    // member 8 is Ashfall8.
    const std::string name = std::string(kNames[static_cast<std::size_t>(i) % kNames.size()]) +
                             (i < static_cast<int>(kNames.size()) ? "" : std::to_string(i));
    ClanMember member;
    // Member 0 has type 5, members 1, 11, 21 and so on type 3, the rest type 2. With `onlineEvery`
    // at 4, members 3, 7 and 11 are online; 0 puts nobody online and also avoids a division by
    // zero. Last online times lie between 1 hour and 30 days before `now`, and join dates start
    // 400 days back, one day later per member.
    member.listed = {
        .groupId = options.groupId,
        .memberType = i == 0 ? 5 : (i % 10 == 1 ? 3 : 2),
        .membershipType = 3,
        .membershipId = std::to_string(4611686018500000000 + i),
        .displayName = name + "_pc",
        // Every eleventh member never chose a Bungie name; every third code needs its padding.
        .bungieName = i % 11 == 10 ? "" : name,
        .bungieNameCode = static_cast<int>(i % 3 == 0 ? next(1000) : 1000 + next(9000)),
        .isOnline = options.onlineEvery > 0 && i % options.onlineEvery == options.onlineEvery - 1,
        .lastOnlineStatusChange = options.now - 3600 - static_cast<std::int64_t>(next(30 * 24)) * 3600,
        .joinDate = options.now - 400 * 24 * 3600 + static_cast<std::int64_t>(i) * 24 * 3600,
    };
    // Three consecutive ids per member never overlap with the next member's: member 2 takes
    // offsets 6, 7 and 8.
    for (int c = 0; c < 3; ++c) {
      member.characterIds.push_back(std::to_string(2305843009400000000 + i * 3 + c));
    }
    member.privateHistory = options.privateEvery > 0 && i % options.privateEvery == options.privateEvery - 1;
    clan.members.push_back(std::move(member));
  }
  return clan;
}

std::string ClanMembersPage(const Clan& clan, int page, int perPage) {
  std::vector<GroupMember> listed;
  // Pages count from 1. A page of 0 or less starts at the end, which yields an empty list with
  // `hasMore` false. For 250 members at 100 per page, page 3 starts at 200 and lists the last 50.
  const std::size_t first =
      page > 0 ? static_cast<std::size_t>(page - 1) * static_cast<std::size_t>(perPage) : clan.members.size();
  for (std::size_t i = first; i < clan.members.size() && i < first + static_cast<std::size_t>(perPage); ++i) {
    listed.push_back(clan.members[i].listed);
  }
  // The strict comparison means an exactly full last page reports no more: with 200 members, page
  // 2 compares 200 with 200.
  const bool hasMore = first + static_cast<std::size_t>(perPage) < clan.members.size();
  return MembersPage(listed, page, hasMore, static_cast<int>(clan.members.size()));
}

// `lastPlayed` is matched to the characters by position: a shorter list leaves the later ones
// without a date, and surplus entries are ignored. `privateHistory` is not consulted, so the
// caller has to act on it.
std::string ClanMemberProfile(const ClanMember& member, bool withProfileComponent,
                              const std::vector<std::int64_t>& lastPlayed) {
  std::vector<Character> characters;
  for (std::size_t c = 0; c < member.characterIds.size(); ++c) {
    characters.push_back(
        {.id = member.characterIds[c],
         .classType = static_cast<int>(c % 3),
         .extraMembers = ",\"membershipId\":" + Quoted(member.listed.membershipId) +
                         ",\"membershipType\":" + std::to_string(member.listed.membershipType),
         .lastPlayed = c < lastPlayed.size() ? std::optional(lastPlayed[c]) : std::nullopt});
  }
  return withProfileComponent ? Profile(member.listed, characters) : Profile(characters);
}

}  // namespace replies
