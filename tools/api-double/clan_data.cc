/*
 * Keeps a generated clan with its games in memory and answers web API requests from it, moving the
 * clan forward as it is asked. No thread drives the churn: calls that are given the time first
 * carry out the status changes due by then. The public methods take the mutex, while the private
 * helpers expect it to be held already. A member's index means the same member in the roster, the
 * histories, the online times and the last-played times, so the roster's order must not change
 * after construction.
 */
#include "tools/api-double/clan_data.h"

#include <algorithm>
#include <cctype>

namespace apidouble {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The web API's status for these failures is not known; the plugin reads the envelope alone.
constexpr int kNotFoundStatus = 400;

}  // namespace

ClanData::ClanData(const ClanSettings& settings, std::int64_t now)
    : settings_(settings),
      clan_(replies::GenerateClan({.members = settings.members,
                                   .privateEvery = settings.privateEvery,
                                   .onlineEvery = settings.onlineEvery,
                                   .now = now})),
      games_(0x6c61'6e00 + static_cast<std::uint64_t>(settings.members)),
      nextChurn_(now + settings.churnSeconds) {
  const std::size_t members = clan_.members.size();
  histories_.assign(members, std::vector<std::vector<Activity>>(3));
  onlineSince_.assign(members, 0);
  for (std::size_t m = 0; m < members; ++m) {
    const auto& member = clan_.members[m];
    for (std::size_t c = 0; c < member.characterIds.size(); ++c) characters_[member.characterIds[c]] = {m, c};
    if (member.listed.isOnline) onlineSince_[m] = member.listed.lastOnlineStatusChange.value_or(now);
  }
  if (members == 0) return;

  // Solo games half the time, else fireteams of two or three members, until every character has
  // about its share.
  const std::int64_t span = std::int64_t{std::max(settings.days, 1)} * 24 * 3600;
  // Counts places in games, not games: 10 members at 300 activities each make 9000, and a game of
  // three fills three of them. The last fireteam may overshoot by up to two.
  const std::size_t target =
      members * 3 * static_cast<std::size_t>(std::max(settings.activitiesPerCharacter, 0));
  for (std::size_t placed = 0; placed < target;) {
    const int roll = games_.Between(1, 10);
    // Rolls 1 to 5 play alone, 6 to 8 in twos, 9 and 10 in threes. Capped at the clan's size, or
    // the search below for distinct members would never end.
    const std::size_t size = std::min<std::size_t>(roll <= 5 ? 1 : (roll <= 8 ? 2 : 3), members);
    std::vector<Slot> fireteam;
    while (fireteam.size() < size) {
      const auto m = static_cast<std::size_t>(games_.Between(0, static_cast<int>(members) - 1));
      // A member already in the fireteam is drawn again, so nobody is in one game with two
      // characters.
      if (std::ranges::find(fireteam, m, &Slot::member) != fireteam.end()) continue;
      fireteam.push_back({m, static_cast<std::size_t>(games_.Between(0, 2))});
    }
    // Made once and copied to each player, which is how they come to share its instance id.
    const Activity game =
        games_.Next(now - 600 - games_.Between(0, static_cast<int>(span)), nextInstanceId_++);
    for (const Slot& slot : fireteam) histories_[slot.member][slot.character].push_back(game);
    placed += size;
  }
  lastPlayed_.assign(members, std::vector<std::int64_t>(3));
  for (std::size_t m = 0; m < members; ++m) {
    for (std::size_t c = 0; c < 3; ++c) {
      auto& history = histories_[m][c];
      // Games were drawn in no order of time; addGame's search and the last-played time below need
      // the newest first.
      std::ranges::stable_sort(history, std::greater{}, &Activity::periodSeconds);
      // Left after the newest game; a character with none was made before the span.
      lastPlayed_[m][c] = history.empty() ? now - span - 86400
                                          : history.front().periodSeconds + history.front().durationSeconds;
    }
  }
}

void ClanData::addGame(const std::vector<Slot>& fireteam, std::int64_t period, std::int64_t leftAt) {
  const Activity game = games_.Next(period, nextInstanceId_++);
  for (const Slot& slot : fireteam) {
    auto& lastPlayed = lastPlayed_[slot.member][slot.character];
    // Only moves forward, so adding an older game cannot set the time back.
    lastPlayed = std::max(lastPlayed, leftAt);
    auto& history = histories_[slot.member][slot.character];
    // Newest first: a game later than every other goes to the front.
    const auto at =
        std::ranges::find_if(history, [&](const Activity& a) { return a.periodSeconds <= period; });
    history.insert(at, game);
  }
}

// Each due change happens at its own time rather than at `now`, so rare calls leave the same
// statuses and times as frequent ones. With changes every 60 seconds and the next at 1060, a call
// at 1200 makes those of 1060, 1120 and 1180 and leaves 1240 as the next. A `now` before the next
// change does nothing.
void ClanData::advanceTo(std::int64_t now) {
  if (settings_.churnSeconds <= 0 || clan_.members.empty()) return;
  for (; nextChurn_ <= now; nextChurn_ += settings_.churnSeconds) {
    const std::size_t m = churnCursor_++ % clan_.members.size();
    auto& listed = clan_.members[m].listed;
    if (listed.isOnline) {
      // The game starts when the member came online, which may be before games already in the
      // history, so it need not land at the front.
      addGame({{m, churnCursor_ % 3}}, onlineSince_[m], nextChurn_);
    } else {
      onlineSince_[m] = nextChurn_;
    }
    listed.isOnline = !listed.isOnline;
    listed.lastOnlineStatusChange = nextChurn_;
  }
}

std::vector<std::string> ClanData::Play(int count, std::int64_t now) {
  std::lock_guard lock(mutex_);
  advanceTo(now);
  std::vector<std::size_t> players;
  // The cursor carries over between calls, so successive calls take turns through the clan. Each
  // member is looked at once at most, so fewer than `count` play when too few are public and
  // offline.
  for (std::size_t looked = 0;
       looked < clan_.members.size() && players.size() < static_cast<std::size_t>(count); ++looked) {
    const std::size_t m = playCursor_++ % clan_.members.size();
    const auto& member = clan_.members[m];
    if (!member.privateHistory && !member.listed.isOnline) players.push_back(m);
  }
  std::vector<std::string> played;
  // Seven players make fireteams of three, three and one.
  for (std::size_t first = 0; first < players.size(); first += 3) {
    std::vector<Slot> fireteam;
    for (std::size_t i = first; i < std::min(first + 3, players.size()); ++i) {
      fireteam.push_back({players[i], static_cast<std::size_t>(now % 3)});
    }
    addGame(fireteam, now - 1800, now);
  }
  for (const std::size_t m : players) {
    // The member stays offline but the change time moves, as if it had come and gone between two
    // looks at the roster.
    clan_.members[m].listed.lastOnlineStatusChange = now;
    played.push_back(clan_.members[m].listed.membershipId);
  }
  return played;
}

replies::Clan ClanData::Roster(std::int64_t now) {
  std::lock_guard lock(mutex_);
  advanceTo(now);
  return clan_;
}

Answer ClanData::MembersPage(std::string_view groupId, int page, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (groupId != clan_.group.groupId) return {kNotFoundStatus, replies::GroupNotFound()};
  advanceTo(now);
  return {200, replies::ClanMembersPage(clan_, page, settings_.pageSize)};
}

Answer ClanData::GroupByName(std::string_view name, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (Lower(name) != Lower(clan_.group.name)) return {kNotFoundStatus, replies::ClanNotFound()};
  advanceTo(now);
  return {200, replies::GroupResponse(clan_.group, clan_.members.front().listed)};
}

Answer ClanData::GroupsForMember(int membershipType, std::string_view membershipId, std::int64_t now) {
  std::lock_guard lock(mutex_);
  advanceTo(now);
  const auto m = memberOf(membershipType, membershipId);
  if (!m) {
    // A membership outside the clan is no failure: it gets a normal reply with no groups.
    replies::GroupMember outsider{.membershipType = membershipType,
                                  .membershipId = std::string(membershipId)};
    return {200, replies::GroupsForMember(outsider, {})};
  }
  return {200, replies::GroupsForMember(clan_.members[*m].listed, {clan_.group})};
}

// Takes no time and so makes no due changes: last-played times are as the latest call that did
// left them. None lets the route fall back on the sample data.
std::optional<Answer> ClanData::Profile(int membershipType, std::string_view membershipId,
                                        bool withProfileComponent) {
  std::lock_guard lock(mutex_);
  const auto m = memberOf(membershipType, membershipId);
  if (!m) return std::nullopt;
  return Answer{200, replies::ClanMemberProfile(clan_.members[*m], withProfileComponent, lastPlayed_[*m])};
}

std::optional<Answer> ClanData::HistoryPage(std::string_view characterId, int mode, int page, int count,
                                            std::int64_t now) {
  std::lock_guard lock(mutex_);
  const auto found = characters_.find(characterId);
  if (found == characters_.end()) return std::nullopt;
  // Privacy belongs to the member, so it covers all of its characters, and is checked before any
  // history is read.
  if (clan_.members[found->second.member].privateHistory) {
    return Answer{replies::kPrivacyRestrictionStatus, replies::PrivacyRestriction()};
  }
  advanceTo(now);
  return Answer{
      200, HistoryPageBody(histories_[found->second.member][found->second.character], mode, page, count)};
}

std::optional<std::size_t> ClanData::memberOf(int membershipType, std::string_view membershipId) const {
  for (std::size_t m = 0; m < clan_.members.size(); ++m) {
    const auto& listed = clan_.members[m].listed;
    if (listed.membershipType == membershipType && listed.membershipId == membershipId) return m;
  }
  return std::nullopt;
}

}  // namespace apidouble
