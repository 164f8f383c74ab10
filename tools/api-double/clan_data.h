#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/replies.h"
#include "tools/api-double/sample_data.h"

// A generated clan for the double (replies::GenerateClan): its members pages, its name search,
// each member's clans, profile (three characters) and histories, in which members who played
// together share the game's instance id. Private members' histories answer the privacy failure.
//
// Statuses change in two ways, each as the web API reports it (isOnline, lastOnlineStatusChange):
// - every `churnSeconds` (when set) one member, in turn, goes online, or goes offline after
//   playing one game from the time it came online;
// - Play(n) has the next n public offline members (in turn) play one game, half an hour before
//   now, in fireteams of up to three, and leaves them offline with their status changed now.
// Either way the character played is last played when its member went offline.
namespace apidouble {

struct ClanSettings {
  int members = 0;
  int pageSize = 100;                // members a page; a smaller size gives several pages
  int churnSeconds = 0;              // 0: statuses change only through Play
  int privateEvery = 7;              // every n-th member's history is private (0: none)
  int onlineEvery = 5;               // every n-th member starts online (0: none)
  int activitiesPerCharacter = 300;  // about; games are spread over `days`
  int days = 42;
};

// What the double answers: the HTTP status and the body.
struct Answer {
  int status = 200;
  std::string body;
};

class ClanData {
 public:
  ClanData(const ClanSettings& settings, std::int64_t now);

  // The clan as it stands at `now` (after the churn until then).
  replies::Clan Roster(std::int64_t now);

  Answer MembersPage(std::string_view groupId, int page, std::int64_t now);
  // The exact name, in any letter case.
  Answer GroupByName(std::string_view name, std::int64_t now);
  Answer GroupsForMember(int membershipType, std::string_view membershipId, std::int64_t now);
  // None for a membership or character outside the clan. The profile component (100) is
  // answered when asked beside the characters (200), each character's dateLastPlayed the time
  // the member last left it.
  std::optional<Answer> Profile(int membershipType, std::string_view membershipId, bool withProfileComponent);
  std::optional<Answer> HistoryPage(std::string_view characterId, int mode, int page, int count,
                                    std::int64_t now);

  // The membership ids of those who played.
  std::vector<std::string> Play(int count, std::int64_t now);

 private:
  struct Slot {
    std::size_t member;
    std::size_t character;
  };
  void advanceTo(std::int64_t now);
  // A game the fireteam played from `period`, each of them leaving its character at `leftAt`.
  void addGame(const std::vector<Slot>& fireteam, std::int64_t period, std::int64_t leftAt);
  std::optional<std::size_t> memberOf(int membershipType, std::string_view membershipId) const;

  std::mutex mutex_;
  ClanSettings settings_;
  replies::Clan clan_;
  std::map<std::string, Slot, std::less<>> characters_;        // character id -> where
  std::vector<std::vector<std::vector<Activity>>> histories_;  // member -> character -> newest first
  std::vector<std::int64_t> onlineSince_;                      // per member, while online
  std::vector<std::vector<std::int64_t>> lastPlayed_;          // member -> character -> Unix seconds
  GameGenerator games_;
  std::int64_t nextInstanceId_ = 7'000'000'000;
  std::int64_t nextChurn_ = 0;
  std::size_t churnCursor_ = 0;
  std::size_t playCursor_ = 0;
};

}  // namespace apidouble
