#include "tests/support/replies.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "backend/json_text.h"

namespace replies {
namespace {

std::string Joined(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : ",") + part;
  return joined;
}

std::string Stat(std::string_view id, const StatValue& stat) {
  return Quoted(id) + ":{\"statId\":" + Quoted(id) + ",\"basic\":{\"value\":" + Number(stat.value) +
         ",\"displayValue\":" + Quoted(stat.display) + "}}";
}

}  // namespace

std::string Quoted(std::string_view text) {
  return backend::json::QuoteString(text, backend::json::kReplyBodyStrings);
}

std::string Rfc3339(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds(unixSeconds)};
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

std::string Number(double value) {
  std::array<char, 32> text{};
  const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
  return {text.data(), written.ptr};
}

std::string Envelope(std::string_view response) {
  return "{\"Response\":" + std::string(response) +
         ",\"ErrorCode\":1,\"ThrottleSeconds\":0,\"ErrorStatus\":\"Success\",\"Message\":\"Ok\","
         "\"MessageData\":{}}";
}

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
  const std::pair<std::string_view, const std::optional<StatValue>*> stats[] = {
      {"activityDurationSeconds", &activity.duration},
      {"timePlayedSeconds", &activity.timePlayed},
      {"completed", &activity.completed},
      {"standing", &activity.standing},
  };
  for (const auto& [id, stat] : stats) {
    if (stat->has_value()) values.push_back(Stat(id, **stat));
  }
  for (int i = 0; i < activity.extraStats; ++i) {
    values.push_back(Stat("stat" + std::to_string(i), {.value = i * 1.5, .display = "1.5"}));
  }
  std::vector<std::string> modes;
  for (const auto mode : activity.modes) modes.push_back(std::to_string(mode));
  return "{\"period\":" + Quoted(activity.period) +
         ",\"activityDetails\":{\"referenceId\":" + std::to_string(activity.referenceId) +
         ",\"directorActivityHash\":" + std::to_string(activity.directorActivityHash) + ",\"instanceId\":\"" +
         std::to_string(activity.instanceId) + "\",\"mode\":" + std::to_string(activity.mode) +
         ",\"modes\":[" + Joined(modes) + "],\"isPrivate\":false,\"membershipType\":3},\"values\":{" +
         Joined(values) + "}}";
}

std::string Page(const std::vector<Activity>& activities) {
  if (activities.empty()) return Envelope("{}");
  std::vector<std::string> listed;
  for (const auto& activity : activities) listed.push_back(ActivityJson(activity));
  return Envelope("{\"activities\":[" + Joined(listed) + "]}");
}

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

std::vector<std::int64_t> MinutesApart(std::int64_t newest, std::int64_t first, std::int64_t count) {
  std::vector<std::int64_t> periods;
  periods.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::int64_t i = first; i < first + count; ++i) periods.push_back(newest - (60 * i));
  return periods;
}

std::string Profile(const std::vector<Character>& characters) {
  std::vector<std::string> data;
  for (const auto& character : characters) {
    data.push_back(Quoted(character.id) + ":{\"characterId\":" + Quoted(character.id) +
                   ",\"classType\":" + std::to_string(character.classType) + character.extraMembers + "}");
  }
  return Envelope("{\"characters\":{\"data\":{" + Joined(data) + "},\"privacy\":1}}");
}

std::string ProfileWithoutData() { return Envelope("{\"characters\":{\"privacy\":1}}"); }

std::string Manifest(std::string_view activityTablePath, std::string_view modeTablePath,
                     std::string_view extraMembers) {
  return Envelope("{\"jsonWorldComponentContentPaths\":{\"en\":{\"DestinyActivityDefinition\":" +
                  Quoted(activityTablePath) + ",\"DestinyActivityModeDefinition\":" + Quoted(modeTablePath) +
                  "}}" + std::string(extraMembers) + "}");
}

std::string ActivityTable(const std::vector<ActivityRow>& rows) {
  std::vector<std::string> entries;
  for (const auto& row : rows) {
    const std::string hash = std::to_string(row.hash);
    entries.push_back("\"" + hash + "\":{\"displayProperties\":{\"name\":" + Quoted(row.name) +
                      row.extraDisplayProperties + "}" + row.extraMembers + ",\"hash\":" + hash + "}");
  }
  return "{" + Joined(entries) + "}";
}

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

}  // namespace replies
