#pragma once

// Bodies of the web API's replies, written as the web API writes them (ids as text, hashes as
// numbers): the envelope, activity-history pages, profiles, the manifest and definition tables.
// One set for every test, the load test and the API double.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace replies {

// A successful reply around `response`.
std::string Envelope(std::string_view response);

// A failed reply: an envelope without "Response".
std::string Failure(std::string_view status, std::string_view message, int errorCode = 1601,
                    int throttleSeconds = 0);

// `text` as a JSON string literal, quotes included.
std::string Quoted(std::string_view text);

// Unix seconds as the web API writes a period: RFC 3339 in UTC, whole seconds.
std::string Rfc3339(std::int64_t unixSeconds);

// A number as the web API writes a stat's value.
std::string Number(double value);

// One stat of an activity: its value and the text the web API shows for it.
struct StatValue {
  double value = 0;
  std::string display;
};

// One activity of a history page. Absent stats are left out of "values".
struct Activity {
  std::string period;  // RFC 3339
  std::int64_t referenceId = 0;
  std::int64_t directorActivityHash = 0;
  std::int64_t instanceId = 0;
  std::int64_t mode = 0;
  std::vector<std::int64_t> modes;
  std::optional<StatValue> duration;    // "activityDurationSeconds"
  std::optional<StatValue> timePlayed;  // "timePlayedSeconds"
  std::optional<StatValue> completed;   // "completed"
  std::optional<StatValue> standing;    // "standing"
  int extraStats = 0;  // further stats ("stat0", ...) that nothing reads, as real pages carry
  std::map<std::string, double> values;  // further stats by id, such as "kills"
};

// A completed activity of about ten minutes, with the ids given (its period and instance unset).
Activity CompletedActivity(std::int64_t referenceId, std::int64_t directorActivityHash, std::int64_t mode);

std::string ActivityJson(const Activity& activity);

// A page of a character's history; an empty page has an empty payload, as past the end of a
// history the web API answers.
std::string Page(const std::vector<Activity>& activities);

// A page of activities like `like`, one at each of the Unix seconds given (newest first, as
// given), each with those seconds as its instance id.
std::string PageAt(const std::vector<std::int64_t>& periods, const Activity& like = {});
// The Unix seconds of `count` activities one minute apart, newest first, the first of them
// `first` minutes before `newest`: with PageAt, the pages of a long history.
std::vector<std::int64_t> MinutesApart(std::int64_t newest, std::int64_t first, std::int64_t count);

// A character of a profile's characters component; the web API writes more members.
struct Character {
  std::string id;
  int classType = 0;
  std::string extraMembers;                // written after "classType", each with its leading comma
  std::optional<std::int64_t> lastPlayed;  // Unix seconds, as "dateLastPlayed"; none: not written
};

// A profile's characters component.
std::string Profile(const std::vector<Character>& characters);
struct GroupMember;
// A profile's profile component (whose it is: `user`'s card and names) and characters component,
// as asked with components=100,200.
std::string Profile(const GroupMember& user, const std::vector<Character>& characters);
// A profile whose characters component carries no data (a private profile).
std::string ProfileWithoutData();

// The manifest naming the two definition tables, at the paths given; `extraMembers` are
// written after the paths, each with its leading comma.
inline constexpr const char* kActivityTablePath = "/tables/DestinyActivityDefinition.json";
inline constexpr const char* kModeTablePath = "/tables/DestinyActivityModeDefinition.json";
std::string Manifest(std::string_view activityTablePath = kActivityTablePath,
                     std::string_view modeTablePath = kModeTablePath, std::string_view extraMembers = "");

// Definition tables, keyed by hash as text; each entry may carry further members.
// `extraDisplayProperties` and `extraMembers` are written after "name" and after
// "displayProperties" (or "modeType"), each with its leading comma.
struct ActivityRow {
  std::int64_t hash = 0;
  std::string name;
  std::string extraDisplayProperties;
  std::string extraMembers;
};
std::string ActivityTable(const std::vector<ActivityRow>& rows);

struct ModeRow {
  std::int64_t hash = 0;
  std::int64_t modeType = 0;
  std::string name;
  std::string extraDisplayProperties;
  std::string extraMembers;
};
std::string ModeTable(const std::vector<ModeRow>& rows);

// ---- Groups ---------------------------------------------------------------------------------------

// A failed reply for a private member's activity history: the web API sends it with HTTP 500.
inline constexpr int kPrivacyRestrictionStatus = 500;
std::string PrivacyRestriction();
// The failures of a group the web API does not know, by id or by name.
std::string GroupNotFound();
std::string ClanNotFound();

// One member of a group, as the members pages list it.
struct GroupMember {
  std::string groupId;
  int memberType = 2;  // 2 member, 3 admin, 5 founder
  int membershipType = 3;
  std::string membershipId;
  std::string displayName;
  std::string bungieName;  // empty: no Bungie name, so neither it nor its code is written
  int bungieNameCode = 0;
  bool isOnline = false;
  std::optional<std::int64_t> lastOnlineStatusChange;  // none: left out, as in older replies
  std::int64_t joinDate = 0;                           // Unix seconds
};
std::string GroupMemberJson(const GroupMember& member);
// The member's UserInfoCard, as a profile's userInfo carries it; `groupCard` adds the members a
// group's card has beside.
std::string UserInfoCardJson(const GroupMember& member, bool groupCard = false);

// One members page (its payload in an envelope).
std::string MembersPage(const std::vector<GroupMember>& members, int page, bool hasMore, int totalResults);

struct Group {
  std::string groupId;
  std::string name;
  std::string callsign;
  int memberCount = 0;
};
std::string GroupJson(const Group& group);
// A group found by id or by name, with its founder.
std::string GroupResponse(const Group& group, const GroupMember& founder);
// The groups of one member (empty: a member of no clan).
std::string GroupsForMember(const GroupMember& member, const std::vector<Group>& groups);

// A generated clan: members with Bungie names (some codes under 1000, some without any), three
// characters each, some with private histories, some online. The same options give the same clan.
struct ClanOptions {
  int members = 0;
  std::string groupId = "4107001";
  std::string name = "Qelmira Vanguard";
  std::string callsign = "QLM";
  int privateEvery = 7;  // every n-th member's history is private (0: none)
  int onlineEvery = 5;   // every n-th member is online (0: none)
  std::int64_t now = 0;  // Unix seconds: status changes and joins lie before it
  std::uint64_t seed = 1;
};

struct ClanMember {
  GroupMember listed;
  std::vector<std::string> characterIds;  // three
  bool privateHistory = false;            // its history requests answer PrivacyRestriction()
};

struct Clan {
  Group group;
  std::vector<ClanMember> members;  // the founder first
};
Clan GenerateClan(const ClanOptions& options);

// Page `page` (from 1) of the clan's members, `perPage` a page, with "hasMore" while more follow.
std::string ClanMembersPage(const Clan& clan, int page, int perPage = 100);
// One member's profile: the profile component when `withProfileComponent` (components=100,200),
// and the characters component, each character last played at the Unix seconds given (by index;
// none past the end).
std::string ClanMemberProfile(const ClanMember& member, bool withProfileComponent = true,
                              const std::vector<std::int64_t>& lastPlayed = {});

}  // namespace replies
