#pragma once

// Queries over a roster: every character of every member of a clan, or of a list of players.
// The roster is read from the clan's members pages (or taken as listed), each member's
// characters from their profile, and each character's history walked as the activities kind
// walks one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backend/frame.h"
#include "backend/result.h"
#include "backend/types.h"
#include "models/describe.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/query/query.h"

namespace query {

// The most players a "players" roster may list.
inline constexpr std::size_t kMaxRosterPlayers = 100;
// The most requests one roster query has in flight at once: as many as the process's pacing lets
// go in a second, which holds as well. Half as many made a clan's first query of one panel, at
// the web API's own latency, run past Grafana's 30-second timeout.
inline constexpr std::size_t kRosterRequestsInFlight = 20;

struct ClanTarget {
  std::string GroupId;
};
constexpr auto JsonFields(models::For<ClanTarget>) {
  return models::Fields(models::Member("groupId", &ClanTarget::GroupId));
}

// A query's roster, the mode its histories are walked for, and the stats and grouping asked.
struct RosterModel {
  std::optional<std::string> GroupId;              // "clan": every member of the group
  std::vector<bungieApi::MembershipPair> Players;  // "players": these, when no clan is named
  std::int64_t ActivityMode = 0;
  std::vector<std::string> Stats;  // as QueryModel's
  std::string GroupBy;             // statistics only: "", "mode", "character" or "member"
};

// A query body names a roster when it has a "clan" or a "players" member; none when it has
// neither. Bad rosters fail as bad input naming the fault.
backend::Result<std::optional<RosterModel>> DecodeRoster(std::string_view json);

// An activities query names one profile or a roster.
using ActivitiesQuery = std::variant<QueryModel, RosterModel>;
backend::Result<ActivitiesQuery> DecodeActivitiesOrRosterQuery(std::string_view json);
// A statistics query names one profile or a roster, grouped by a known "groupBy".
backend::Result<ActivitiesQuery> DecodeStatisticsOrRosterQuery(std::string_view json);
// The "fireteams" kind always names a roster.
backend::Result<RosterModel> DecodeFireteamsQuery(std::string_view json);

// One member of a roster.
struct RosterMember {
  // models::MemberName of the clan's card, or of a listed player's profile once it is read (their
  // membership id until then, or when it names nobody)
  std::string name;
  std::int64_t membershipType = 0;
  std::string membershipId;
  // The clan's word on their status: a listed player has none, and counts as always changed.
  bool online = false;
  std::optional<std::int64_t> statusChanged;  // Unix seconds of the latest change of `online`
};

// How long after a game its history page may still lack it: Bungie indexes games late.
inline constexpr std::int64_t kIndexingLagSeconds = 15 * 60;

// What one data source remembers of each roster member's last walk, beside its history cache, so
// that a refresh walks only the members who may have played since: a member counts as changed
// when online, or when their status changed later than kIndexingLagSeconds before that walk.
// The others are answered from the history cache, and so is each character of a changed member
// whose profile says it was last played more than kIndexingLagSeconds before that walk began. A walk is
// remembered as long as the cache's full revalidation (24 hours); a query that finds one member being walked
// by another waits for that walk instead of repeating it.
class RosterWalks {
 public:
  using UnixClock = std::function<std::int64_t()>;
  explicit RosterWalks(UnixClock now = {}, std::chrono::seconds maxAge = std::chrono::hours(24));

  struct Key {
    std::int64_t membershipType = 0;
    std::string membershipId;
    std::int64_t activityMode = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Character {
    std::string id;
    std::string description;
    // When the walk found no game in its range and the cache holds nothing for the character:
    // that range, in Unix seconds, as nothing else can tell an empty history from one the
    // cache let go.
    std::optional<std::pair<std::int64_t, std::int64_t>> emptyOver;
  };
  struct Walked {
    std::int64_t at = 0;  // Unix seconds as the walk began, before the profile was asked
    std::string name;     // the member's name as their profile gave it; empty when it gave none
    std::vector<Character> characters;
    std::optional<std::string> leftOut;  // why the member could not be read: their history is private
  };

  // The member's last walk; none when never walked or walked longer ago than the bound.
  std::optional<Walked> Last(const Key& key) const;
  // The same, once no other query is walking them.
  std::optional<Walked> Await(const Key& key);
  // Claims the member's walk for the caller; false when another query has claimed it first.
  bool Begin(const Key& key);
  // Ends the caller's claim, remembering the walk when one is given; a walk that failed leaves
  // the earlier one, which still tells what was true when it began.
  void Done(const Key& key, std::optional<Walked> walked);

  std::int64_t Now() const;
  std::size_t Size() const;

 private:
  UnixClock now_;
  std::int64_t maxAgeSeconds_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::map<Key, Walked> walks_;
  std::set<Key> walking_;  // claimed, not yet done
};

// The members of a group, from its members pages: followed while "hasMore" says more follow and
// a page brings someone new, each member once. A group the web API does not know fails with the
// envelope's message.
backend::Result<std::vector<RosterMember>> ReadClanMembers(const bungieApi::BungieAPI& client,
                                                           const backend::Context& context,
                                                           std::string_view groupId);

inline constexpr std::string_view kMembersLeftOutStat = "Members left out";

// The "response" frame of a roster: every member's characters' activities in the range, newest
// first, with "Character", "Member" and "Played with" (the other members of the roster with a
// game of the same instance, sorted, joined by ", "). Members whose profile or history cannot be
// read are left out and named in one warning notice.
backend::Result<backend::Frame> QueryRosterActivities(const bungieApi::BungieAPI& client,
                                                      const RosterModel& model,
                                                      const backend::DataQuery& query,
                                                      const QueryOptions& options = {});

// The "statistics" frame of a roster's games, as QueryStatistics builds it for one profile. By
// "member", one series per member read (their name the label "member"), in name order; by
// "character", one per character, labelled "<member> <description>"; members left out are named
// in one warning notice as in the activities frame.
backend::Result<backend::Frame> QueryRosterStatistics(const bungieApi::BungieAPI& client,
                                                      const RosterModel& model,
                                                      const backend::DataQuery& query,
                                                      const QueryOptions& options = {});

// Grafana's node graph of who played with whom in the range: the frames "nodes" (a member who
// played: games and hours) and "edges" (two members and the games they played together).
backend::Result<std::vector<backend::Frame>> QueryFireteams(const bungieApi::BungieAPI& client,
                                                            const RosterModel& model,
                                                            const backend::DataQuery& query,
                                                            const QueryOptions& options = {});

}  // namespace query
