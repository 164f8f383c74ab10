#pragma once

// Bodies of the web API's replies, written as the web API writes them (ids as text, hashes as
// numbers): the envelope, activity-history pages, profiles, the manifest and definition tables.
// One set for every test, the load test and the API double.

#include <cstdint>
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
  std::string extraMembers;  // written after "classType", each with its leading comma
};

// A profile's characters component.
std::string Profile(const std::vector<Character>& characters);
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

}  // namespace replies
