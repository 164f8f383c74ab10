/*
 * Builds JSON reply texts by plain string concatenation, from the inside out: stats go into an
 * activity, activities into a page, and a page, profile or manifest into the success envelope.
 * Definition tables and error replies do without that envelope. Nothing is escaped or checked, so
 * the texts passed in must be free of quotes, backslashes and control characters for the result to
 * parse. The functions share no state and can be called in any order.
 */
#pragma once

// Small builders of web API replies for tests: activity pages, profiles and definition tables,
// written as the web API writes them (ids as text, hashes as numbers).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fixtures {

// An unset optional leaves its stat out of "values" altogether, which is a different reply from a
// stat whose display text is empty.
struct ActivityJson {
  std::string period;  // RFC 3339
  std::int64_t referenceId = 0;
  std::int64_t directorActivityHash = 0;
  std::int64_t instanceId = 0;
  std::int64_t mode = 0;
  std::optional<double> durationSeconds;
  std::optional<std::string> timePlayed;
  std::optional<std::string> completed;
  std::optional<std::string> standing;
  int extraStats = 0;  // further stats ("kills", ...) that nothing reads, as real pages carry
};

// std::to_string writes a double with six decimals, so 1815.9 becomes 1815.900000 and a value such
// as 1e-9 becomes 0.000000.
inline std::string Stat(const std::string& id, double value, const std::string& display) {
  return "\"" + id + "\":{\"statId\":\"" + id + "\",\"basic\":{\"value\":" + std::to_string(value) +
         ",\"displayValue\":\"" + display + "\"}}";
}

inline std::string ToJson(const ActivityJson& activity) {
  std::vector<std::string> values;
  // The duration varies in its value and has a fixed display text; the three stats after it vary
  // in their display text and have a fixed value.
  if (activity.durationSeconds)
    values.push_back(Stat("activityDurationSeconds", *activity.durationSeconds, "d"));
  if (activity.timePlayed) values.push_back(Stat("timePlayedSeconds", 1, *activity.timePlayed));
  if (activity.completed) values.push_back(Stat("completed", 1, *activity.completed));
  if (activity.standing) values.push_back(Stat("standing", 0, *activity.standing));
  // With extraStats 3 this adds stat0, stat1 and stat2 with the values 0, 1.5 and 3, all displayed
  // as "1.5"; zero adds none.
  for (int i = 0; i < activity.extraStats; ++i)
    values.push_back(Stat("stat" + std::to_string(i), i * 1.5, "1.5"));
  std::string joined;
  for (const auto& value : values) joined += (joined.empty() ? "" : ",") + value;
  return "{\"period\":\"" + activity.period +
         "\",\"activityDetails\":{\"referenceId\":" + std::to_string(activity.referenceId) +
         ",\"directorActivityHash\":" + std::to_string(activity.directorActivityHash) + ",\"instanceId\":\"" +
         std::to_string(activity.instanceId) + "\",\"mode\":" + std::to_string(activity.mode) +
         ",\"modes\":[],\"isPrivate\":false,\"membershipType\":3}" + ",\"values\":{" + joined + "}}";
}

inline std::string Envelope(const std::string& response) {
  return "{\"Response\":" + response + ",\"ErrorCode\":1,\"ThrottleSeconds\":0,\"ErrorStatus\":\"Success\"," +
         "\"Message\":\"Ok\",\"MessageData\":{}}";
}

inline std::string Page(const std::vector<ActivityJson>& activities) {
  // Without activities the "activities" member is absent, not an empty array.
  if (activities.empty()) return Envelope("{}");
  std::string joined;
  for (const auto& activity : activities) joined += (joined.empty() ? "" : ",") + ToJson(activity);
  return Envelope("{\"activities\":[" + joined + "]}");
}

// A profile's characters component: (character id, class type) pairs.
inline std::string Profile(const std::vector<std::pair<std::string, int>>& characters) {
  std::string data;
  for (const auto& [id, classType] : characters) {
    // The separator carries the opening quote of the key, so the first entry starts with a quote
    // and later ones with a comma and a quote.
    data += (data.empty() ? "\"" : ",\"") + id + "\":{\"characterId\":\"" + id +
            "\",\"classType\":" + std::to_string(classType) + "}";
  }
  return Envelope("{\"characters\":{\"data\":{" + data + "},\"privacy\":1}}");
}

// The component is present but lacks "data", whereas Profile({}) gives an empty "data" object.
inline std::string ProfileWithoutData() { return Envelope("{\"characters\":{\"privacy\":1}}"); }

// There is no "Response" member, and the error code is 1601 whatever the status text says.
inline std::string ErrorReply(const std::string& status, const std::string& message) {
  return "{\"ErrorCode\":1601,\"ThrottleSeconds\":0,\"ErrorStatus\":\"" + status + "\",\"Message\":\"" +
         message + "\",\"MessageData\":{}}";
}

inline constexpr const char* kActivityTablePath = "/tables/DestinyActivityDefinition.json";
inline constexpr const char* kModeTablePath = "/tables/DestinyActivityModeDefinition.json";

inline std::string Manifest() {
  // The leading std::string makes each + a concatenation, as a literal and a char pointer cannot
  // be added.
  return Envelope(
      std::string("{\"jsonWorldComponentContentPaths\":{\"en\":{\"DestinyActivityDefinition\":\"") +
      kActivityTablePath + "\",\"DestinyActivityModeDefinition\":\"" + kModeTablePath + "\"}}}");
}

// Definition tables: (hash, name) for activities, (hash, modeType, name) for modes.
inline std::string ActivityTable(const std::vector<std::pair<std::int64_t, std::string>>& rows) {
  std::string table;
  for (const auto& [hash, name] : rows) {
    // Each hash is written twice, as the text key of the row and as the number inside it, so a
    // repeated hash would give a duplicate key.
    table += (table.empty() ? "\"" : ",\"") + std::to_string(hash) +
             "\":{\"displayProperties\":{\"name\":\"" + name + "\"},\"hash\":" + std::to_string(hash) + "}";
  }
  return "{" + table + "}";
}

struct ModeRow {
  std::int64_t hash;
  std::int64_t modeType;
  std::string name;
};

inline std::string ModeTable(const std::vector<ModeRow>& rows) {
  std::string table;
  for (const auto& row : rows) {
    table += (table.empty() ? "\"" : ",\"") + std::to_string(row.hash) +
             "\":{\"displayProperties\":{\"name\":\"" + row.name +
             "\"},\"modeType\":" + std::to_string(row.modeType) + ",\"hash\":" + std::to_string(row.hash) +
             "}";
  }
  return "{" + table + "}";
}

}  // namespace fixtures
