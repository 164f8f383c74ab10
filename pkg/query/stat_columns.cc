/*
 * Turns a query's list of stat ids into the columns of its answer. The list's length is checked
 * first; then each id is checked for form and repetition before it is looked up in a fixed table
 * of names and number formats. The first fault ends the walk with an input error, so a caller gets
 * a column for each id or none at all.
 */
#include "pkg/query/stat_columns.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "backend/columns.h"
#include "backend/json_text.h"

namespace query {
namespace {

struct KnownStat {
  std::string_view id;
  std::string_view name;
  backend::ColumnConfig config;
};

constexpr backend::ColumnConfig kWhole{.decimals = 0};
constexpr backend::ColumnConfig kRatio{.decimals = 2};
constexpr backend::ColumnConfig kSeconds{.unit = "s", .decimals = 0};

// Ids match with their case, and an id left out of this table still works, as a column without
// unit or decimals.
constexpr std::array kKnownStats{
    KnownStat{"kills", "Kills", kWhole},
    KnownStat{"deaths", "Deaths", kWhole},
    KnownStat{"assists", "Assists", kWhole},
    KnownStat{"opponentsDefeated", "Opponents defeated", kWhole},
    KnownStat{"efficiency", "Efficiency", kRatio},
    KnownStat{"killsDeathsRatio", "K/D", kRatio},
    KnownStat{"killsDeathsAssists", "KDA", kRatio},
    KnownStat{"score", "Score", kWhole},
    KnownStat{"teamScore", "Team score", kWhole},
    KnownStat{"averageScorePerKill", "Score per kill", kRatio},
    KnownStat{"averageScorePerLife", "Score per life", kRatio},
    KnownStat{"playerCount", "Players", kWhole},
    KnownStat{"team", "Team", kWhole},
    KnownStat{"completionReason", "Completion reason", kWhole},
    KnownStat{"timePlayedSeconds", "Time played (s)", kSeconds},
    KnownStat{"startSeconds", "Joined after (s)", kSeconds},
    KnownStat{"activityDurationSeconds", "Duration (s)", kSeconds},
};

// Plain ranges, where std::isalpha would depend on the locale and is undefined for a negative
// char.
bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// ^[A-Za-z][A-Za-z0-9]{0,63}$
bool IsStatId(std::string_view id) {
  // The emptiness test guards front(). "a1" passes; "1a" and "a-b" fail.
  return !id.empty() && id.size() <= 64 && IsAsciiLetter(id.front()) &&
         std::ranges::all_of(id, [](char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); });
}

// The id may be one that just failed the check, so it can hold odd characters and enters the
// message as a quoted string.
std::string Quoted(std::string_view id) {
  return backend::json::QuoteString(id, backend::json::kLogLineStrings);
}

std::unexpected<backend::Error> Bad(std::string message) {
  return backend::Fail("\"stats\": " + std::move(message), backend::Cause::Input);
}

}  // namespace

backend::Result<std::vector<statistics::StatColumn>> StatColumnsOf(std::span<const std::string> ids) {
  if (ids.size() > kMostStats) {
    return Bad(std::to_string(ids.size()) + " stats asked, at most " + std::to_string(kMostStats) +
               " may be");
  }
  std::vector<statistics::StatColumn> columns;
  columns.reserve(ids.size());
  for (const std::string& id : ids) {
    if (!IsStatId(id)) {
      return Bad(Quoted(id) + " is not a stat id (a letter, then at most 63 letters and digits)");
    }
    // The columns built so far double as the set of ids seen: "kills", "score", "kills" fails at
    // the third.
    if (std::ranges::find(columns, id, &statistics::StatColumn::id) != columns.end()) {
      return Bad(Quoted(id) + " is asked twice");
    }
    const auto known = std::ranges::find(kKnownStats, id, &KnownStat::id);
    if (known == kKnownStats.end()) {
      columns.push_back({.id = id, .name = id, .config = {}});
    } else {
      columns.push_back({.id = id, .name = std::string(known->name), .config = known->config.Field()});
    }
  }
  return columns;
}

}  // namespace query
