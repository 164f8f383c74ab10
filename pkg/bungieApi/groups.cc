// The group (clan) requests: a group's members, a clan by name, a member's clans.
#include <string>
#include <utility>

#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/exchange.h"
#include "pkg/bungieApi/url.h"

namespace bungieApi {
namespace {

constexpr std::string_view kGroups = "/Platform/GroupV2/";
constexpr std::string_view kClanGroupType = "1";
constexpr std::string_view kAllMemberships = "0";  // GroupsForMemberFilter: active and inactive

}  // namespace

// A group reply's payload; an envelope that names no status carries no verdict.
template <class T>
backend::Result<T> BungieAPI::fetchGroupPayload(const backend::Context& context, const std::string& path,
                                                std::optional<Parameters> params) const {
  auto envelope = fetchEnvelope<T>(context, path, std::move(params), AbsentStatus::Succeeds);
  if (!envelope) return std::unexpected(envelope.error());
  return std::move(envelope->Response);
}

namespace {

}  // namespace

bool IsNoSuchGroup(const backend::Error& error) {
  return error.message.starts_with("GroupNotFound: ") || error.message.starts_with("ClanNotFound: ");
}

backend::Result<models::SearchResultOfGroupMember> BungieAPI::RequestGroupMembers(
    const backend::Context& context, std::string_view groupId, std::int64_t page) const {
  // The description names currentpage a path parameter, but the path has no slot for it.
  return fetchGroupPayload<models::SearchResultOfGroupMember>(
      context, std::string(kGroups) + EscapeKeepingUnreserved(groupId) + "/Members/",
      Parameters{{"currentpage", {std::to_string(page)}}});
}

backend::Result<models::GroupResponse> BungieAPI::RequestGroupByName(const backend::Context& context,
                                                                     std::string_view name) const {
  // A clan name may hold any text: every byte but the unreserved ones is escaped, so that none
  // can end the segment or be read as a form's blank.
  return fetchGroupPayload<models::GroupResponse>(context,
                                             std::string(kGroups) + "Name/" + EscapeKeepingUnreserved(name) +
                                                 "/" + std::string(kClanGroupType) + "/",
                                             std::nullopt);
}

backend::Result<models::GetGroupsForMemberResponse> BungieAPI::RequestGroupsForMember(
    const backend::Context& context, std::int64_t membershipType, std::string_view membershipId) const {
  return fetchGroupPayload<models::GetGroupsForMemberResponse>(
      context,
      std::string(kGroups) + "User/" + std::to_string(membershipType) + "/" +
          EscapeKeepingUnreserved(membershipId) + "/" + std::string(kAllMemberships) + "/" +
          std::string(kClanGroupType) + "/",
      std::nullopt);
}

}  // namespace bungieApi
