#pragma once

// Bungie's group (clan) records: the members pages, a group found by name, and the groups of a
// member. Named and described as in records.h; members nothing reads are checked by kind only.
// Every int64 of these replies arrives as text, lastOnlineStatusChange included.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "models/describe.h"
#include "models/instant.h"

namespace models {

// A member's Destiny membership as a group lists it.
struct GroupUserInfoCard {
  std::int64_t MembershipType = 0;  // BungieMembershipType
  std::int64_t MembershipId = 0;
  std::string DisplayName;
  std::string BungieGlobalDisplayName;  // empty for a member who never chose a Bungie name
  std::optional<std::int64_t> BungieGlobalDisplayNameCode;
};
constexpr auto JsonFields(For<GroupUserInfoCard> /*record*/) {
  using T = GroupUserInfoCard;
  return Fields(
      Checked<kind::String>("LastSeenDisplayName"), Checked<kind::Int64>("LastSeenDisplayNameType"),
      Checked<kind::String>("iconPath"), Checked<kind::Int64>("crossSaveOverride"),
      Checked<kind::List<kind::Int64>>("applicableMembershipTypes"), Checked<kind::Bool>("isPublic"),
      Member("membershipType", &T::MembershipType), Member<kind::Int64Text>("membershipId", &T::MembershipId),
      Member("displayName", &T::DisplayName), Member("bungieGlobalDisplayName", &T::BungieGlobalDisplayName),
      Member("bungieGlobalDisplayNameCode", &T::BungieGlobalDisplayNameCode));
}

// How a member is shown: the Bungie name "name#0042" (the code zero-padded to four digits) when
// the member has one, else the platform display name.
inline std::string MemberName(const GroupUserInfoCard& card) {
  if (card.BungieGlobalDisplayName.empty() || !card.BungieGlobalDisplayNameCode) return card.DisplayName;
  char code[24];
  std::snprintf(code, sizeof code, "#%04lld", static_cast<long long>(*card.BungieGlobalDisplayNameCode));
  return card.BungieGlobalDisplayName + code;
}

struct GroupMember {
  std::int64_t MemberType = 0;  // RuntimeGroupMemberType: 2 member, 3 admin, 5 founder, ...
  bool IsOnline = false;
  // Epoch seconds of the latest change of IsOnline; none in replies from before Bungie kept it.
  std::optional<std::int64_t> LastOnlineStatusChange;
  std::int64_t GroupId = 0;
  GroupUserInfoCard DestinyUserInfo;
  Instant JoinDate;
};
constexpr auto JsonFields(For<GroupMember> /*record*/) {
  using T = GroupMember;
  return Fields(Member("memberType", &T::MemberType), Member("isOnline", &T::IsOnline),
                Member<kind::Nullable<kind::Int64Text>>("lastOnlineStatusChange", &T::LastOnlineStatusChange),
                Member<kind::Int64Text>("groupId", &T::GroupId),
                Member("destinyUserInfo", &T::DestinyUserInfo),
                Checked<kind::Object>("bungieNetUserInfo"),  // UserInfoCard; absent or {} for some members
                Member("joinDate", &T::JoinDate));
}

// One page of a group's members (GetMembersOfGroup). Pages start at 1; follow HasMore.
struct SearchResultOfGroupMember {
  std::vector<GroupMember> Results;
  std::int64_t TotalResults = 0;
  bool HasMore = false;
};
constexpr auto JsonFields(For<SearchResultOfGroupMember> /*record*/) {
  using T = SearchResultOfGroupMember;
  return Fields(Member("results", &T::Results), Member("totalResults", &T::TotalResults),
                Member("hasMore", &T::HasMore), Checked<kind::Object>("query"),  // PagedQuery
                Checked<kind::Bool>("useTotalResults"));
}

struct GroupV2ClanInfoAndInvestment {
  std::string ClanCallsign;
};
constexpr auto JsonFields(For<GroupV2ClanInfoAndInvestment> /*record*/) {
  using T = GroupV2ClanInfoAndInvestment;
  return Fields(Checked<kind::Object>("d2ClanProgressions"),  // keyed by progression hash
                Member("clanCallsign", &T::ClanCallsign),
                Checked<kind::Object>("clanBannerData"));  // ClanBanner
}

struct GroupV2 {
  std::int64_t GroupId = 0;
  std::string Name;
  std::int64_t GroupType = 0;  // 0 general, 1 clan
  std::int64_t MemberCount = 0;
  GroupV2ClanInfoAndInvestment ClanInfo;
};
constexpr auto JsonFields(For<GroupV2> /*record*/) {
  using T = GroupV2;
  return Fields(Member<kind::Int64Text>("groupId", &T::GroupId), Member("name", &T::Name),
                Member("groupType", &T::GroupType), Checked<kind::String>("about"),
                Member("memberCount", &T::MemberCount), Checked<kind::Bool>("isPublic"),
                Checked<kind::String>("motto"), Checked<kind::Object>("features"),  // GroupFeatures
                Member("clanInfo", &T::ClanInfo));
}

// A group found by id or by name (GetGroup, GetGroupByName).
struct GroupResponse {
  GroupV2 Detail;
};
constexpr auto JsonFields(For<GroupResponse> /*record*/) {
  using T = GroupResponse;
  return Fields(Member("detail", &T::Detail), Checked<kind::Record<GroupMember>>("founder"));
}

struct GroupMembership {
  GroupMember Member;
  GroupV2 Group;
};
constexpr auto JsonFields(For<GroupMembership> /*record*/) {
  using T = GroupMembership;
  return Fields(models::Member("member", &T::Member), models::Member("group", &T::Group));
}

// The groups one membership belongs to (GetGroupsForMember); a member of no clan has no results.
struct GetGroupsForMemberResponse {
  std::vector<GroupMembership> Results;
  std::int64_t TotalResults = 0;
  bool HasMore = false;
};
constexpr auto JsonFields(For<GetGroupsForMemberResponse> /*record*/) {
  using T = GetGroupsForMemberResponse;
  return Fields(Checked<kind::TextMap<kind::Bool>>("areAllMembershipsInactive"),  // by group id
                Member("results", &T::Results), Member("totalResults", &T::TotalResults),
                Member("hasMore", &T::HasMore), Checked<kind::Object>("query"),
                Checked<kind::Bool>("useTotalResults"));
}

}  // namespace models
