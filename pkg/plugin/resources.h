#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "backend/result.h"
#include "backend/types.h"
#include "models/describe.h"
#include "pkg/bungieApi/bungieApi.h"

namespace plugin {

class Datasource;

// Fixed replies, written out byte for byte rather than by the JSON writer.
inline constexpr std::string_view kResourceNotFoundBody = R"({ "message": "resource not found" })";
inline constexpr std::string_view kUnexpectedErrorBody = R"({ "message": "unexpected error" })";

struct ProfileSearchResourceRequestBody {
  std::string Query;
};
constexpr auto JsonFields(models::For<ProfileSearchResourceRequestBody>) {
  return models::Fields(models::Member("query", &ProfileSearchResourceRequestBody::Query));
}

// The membership pair's keys stand at the top level of the body.
struct ListCharactersResourceRequestBody : bungieApi::MembershipPair {};
constexpr auto JsonFields(models::For<ListCharactersResourceRequestBody>) {
  return JsonFields(models::For<bungieApi::MembershipPair>{});
}

// One character of a profile, as the query editor lists it.
struct ListCharactersResourceResponseItem {
  std::string CharacterId;
  std::string Description;
};
constexpr auto JsonFields(models::For<ListCharactersResourceResponseItem>) {
  using T = ListCharactersResourceResponseItem;
  return models::Fields(models::Member("characterId", &T::CharacterId),
                        models::Member("description", &T::Description));
}

struct ListActivityModeResourceResponseItem {
  std::int64_t Value = 0;
  std::string Label;
};
constexpr auto JsonFields(models::For<ListActivityModeResourceResponseItem>) {
  using T = ListActivityModeResourceResponseItem;
  return models::Fields(models::Member("value", &T::Value), models::Member("label", &T::Label));
}

struct ClanSearchResourceRequestBody {
  std::string Query;  // a clan's exact name
};
constexpr auto JsonFields(models::For<ClanSearchResourceRequestBody>) {
  return models::Fields(models::Member("query", &ClanSearchResourceRequestBody::Query));
}

struct PlayerClanResourceRequestBody : bungieApi::MembershipPair {};
constexpr auto JsonFields(models::For<PlayerClanResourceRequestBody>) {
  return JsonFields(models::For<bungieApi::MembershipPair>{});
}

// One clan, as the query editor lists it.
struct ClanResourceResponseItem {
  std::string GroupId;
  std::string Name;
  std::string Callsign;
  std::int64_t MemberCount = 0;
};
constexpr auto JsonFields(models::For<ClanResourceResponseItem>) {
  using T = ClanResourceResponseItem;
  return models::Fields(models::Member("groupId", &T::GroupId), models::Member("name", &T::Name),
                        models::Member("callsign", &T::Callsign),
                        models::Member("memberCount", &T::MemberCount));
}

struct ClanMembersResourceRequestBody {
  std::string GroupId;
};
constexpr auto JsonFields(models::For<ClanMembersResourceRequestBody>) {
  return models::Fields(models::Member("groupId", &ClanMembersResourceRequestBody::GroupId));
}

// One member of a clan, as the "Clan members" variable lists it.
struct ClanMemberResourceResponseItem {
  std::string Name;  // the Bungie name, else the display name
  std::int64_t MembershipType = 0;
  std::string MembershipId;
};
constexpr auto JsonFields(models::For<ClanMemberResourceResponseItem>) {
  using T = ClanMemberResourceResponseItem;
  return models::Fields(models::Member("name", &T::Name),
                        models::Member("membershipType", &T::MembershipType),
                        models::Member("membershipId", &T::MembershipId));
}

// The route table's handlers. A failure is logged here and answered with the 500 reply.
backend::Result<backend::CallResourceResponse> profileSearchResourceHandler(
    const Datasource& datasource, const backend::CallResourceRequest& request);
backend::Result<backend::CallResourceResponse> listCharactersResourceHandler(
    const Datasource& datasource, const backend::CallResourceRequest& request);
backend::Result<backend::CallResourceResponse> listActivityModesResourceHandler(
    const Datasource& datasource, const backend::CallResourceRequest& request);
// The clan of that name, and the clans of a membership: a list of ClanResourceResponseItem, empty
// when the web API knows no such clan or the player is in none.
backend::Result<backend::CallResourceResponse> clanSearchResourceHandler(
    const Datasource& datasource, const backend::CallResourceRequest& request);
backend::Result<backend::CallResourceResponse> playerClanResourceHandler(
    const Datasource& datasource, const backend::CallResourceRequest& request);

// The members of a clan from its members pages: a list of ClanMemberResourceResponseItem, empty
// when the web API knows no such clan.
backend::Result<backend::CallResourceResponse> clanMembersResourceHandler(
    const Datasource& datasource, const backend::CallResourceRequest& request);

// Picks the handler by the whole path (exact, case-sensitive) and turns the outcome into the
// one reply to send: the handler's, 404 for an unknown path, 500 for a failed handler.
backend::CallResourceResponse RouteResource(const Datasource& datasource,
                                            const backend::CallResourceRequest& request);

}  // namespace plugin
