/*
 * Answers the data source's resource calls, the small JSON lookups for profiles, characters,
 * activity modes and clans. RouteResource finds the handler for the request's path; the handler
 * decodes the body if it needs one, takes the instance's client, makes its request and writes the
 * result as JSON. Handlers log what went wrong where they have the details, because RouteResource
 * replaces a returned error with one fixed body. In the clan handlers a group that does not exist
 * is not an error but an empty list.
 */
#include "pkg/plugin/resources.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "backend/log.h"
#include "models/json.h"
#include "models/write_json.h"
#include "pkg/bungieApi/url.h"
#include "pkg/plugin/datasource.h"
#include "pkg/query/roster.h"

namespace plugin {
namespace {

using backend::CallResourceRequest;
using backend::CallResourceResponse;
using backend::Result;
using Handler = Result<CallResourceResponse> (*)(const Datasource&, const CallResourceRequest&);

struct Route {
  std::string_view path;
  Handler handler;
};

// A handler can be reached only through its row here. Paths are written without a leading slash
// and compared whole, so "clan-search/" or "/clan-search" matches none.
constexpr std::array kRoutes{
    Route{"profile-search", &profileSearchResourceHandler},
    Route{"list-characters", &listCharactersResourceHandler},
    Route{"list-activity-modes", &listActivityModesResourceHandler},
    Route{"clan-search", &clanSearchResourceHandler},
    Route{"player-clan", &playerClanResourceHandler},
    Route{"clan-members", &clanMembersResourceHandler},
};

constexpr int kOk = 200;
constexpr int kNotFound = 404;
constexpr int kInternalError = 500;

CallResourceResponse Reply(int status, std::string body) {
  return {.status = status, .headers = {}, .body = std::move(body)};
}

// The failure of a handler that finds no client; it logs nothing.
std::unexpected<backend::Error> NoClient() { return backend::Fail("API key not configured"); }

}  // namespace

// The body is decoded before the client is looked up, so a malformed body is logged even when no
// key is configured. The search reply is passed on as received, without being decoded.
Result<CallResourceResponse> profileSearchResourceHandler(const Datasource& datasource,
                                                          const CallResourceRequest& request) {
  auto body = models::Decode<ProfileSearchResourceRequestBody>(request.body);
  if (!body) {
    backend::log::Default().Error("Unable to unmarshal profile search body", {{"error", body.error()}});
    return std::unexpected(body.error());
  }
  const ClientRef client = datasource.Client();
  if (!client) return NoClient();

  // Escaping keeps the typed name inside one path segment: "a/b#1" gives
  // ".../players/0/a%2Fb%231/", where a bare "#" would have cut the URL short as a fragment.
  const std::string url = client->SearchOrigin() + "/players/0/" +
                          bungieApi::EscapeKeepingUnreservedAndPathMarks(body->Query) + "/";
  auto found = client->Get(request.context, url);
  if (!found) {
    backend::log::Default().Error("Unable call to DTR search failed", {{"error", found.error()}});
    return std::unexpected(found.error());
  }
  return Reply(kOk, std::move(*found));
}

// Reduces the client's character descriptions to id and description, in the order the client
// returned them. A profile with no characters gives an empty list and status 200.
Result<CallResourceResponse> listCharactersResourceHandler(const Datasource& datasource,
                                                           const CallResourceRequest& request) {
  auto body = models::Decode<ListCharactersResourceRequestBody>(request.body);
  if (!body) {
    backend::log::Default().Error("Unable to unmarshal listCharacters body", {{"error", body.error()}});
    return std::unexpected(body.error());
  }
  const ClientRef client = datasource.Client();
  if (!client) return NoClient();

  auto characters =
      client->RequestCharacterDescriptions(request.context, body->MembershipType, body->MembershipId);
  if (!characters) {
    backend::log::Default().Error("Error requesting character descriptions",
                                  {{"error", characters.error()}, {"membershipId", body->MembershipId}});
    return std::unexpected(characters.error());
  }
  std::vector<ListCharactersResourceResponseItem> items;
  items.reserve(characters->size());
  // The loop takes each character by non-const reference so that its strings can be moved out; the
  // descriptions are not read again afterwards.
  for (auto& character : *characters) {
    items.push_back(
        {.CharacterId = std::move(character.CharacterId), .Description = std::move(character.Description)});
  }
  auto written = models::WriteJson(items);
  if (!written) {
    backend::log::Default().Error("Unable to marshal listCharactersResourceHandler response",
                                  {{"error", written.error()}});
    return std::unexpected(written.error());
  }
  return Reply(kOk, std::move(*written));
}

// Reads nothing from the request's body. When the definitions cannot be had, the rows stay empty
// and the reply still has status 200; a missing key, by contrast, is a failure.
Result<CallResourceResponse> listActivityModesResourceHandler(const Datasource& datasource,
                                                              const CallResourceRequest& request) {
  const ClientRef client = datasource.Client();
  if (!client) return NoClient();

  const auto definitions = client->GetAllActivityModeDefinitions(request.context);
  std::vector<ListActivityModeResourceResponseItem> rows;
  if (definitions) {
    rows.reserve(definitions->size());
    // The definition's hash is dropped: a row's value is the mode type, so two definitions with
    // the same mode type give two rows with the same value.
    for (const auto& [hash, definition] : *definitions) {
      rows.push_back({.Value = definition.ModeType, .Label = definition.DisplayProperties.Name});
    }
  }
  auto written = models::WriteJson(rows);
  if (!written) {
    backend::log::Default().Error("Unable to marshal listActivityModesResourceHandler response",
                                  {{"error", written.error()}});
    return std::unexpected(written.error());
  }
  return Reply(kOk, std::move(*written));
}

namespace {

// The id is written as decimal text, since a JSON reader that keeps numbers as doubles is exact
// only up to 2^53. As text it can also come back unchanged as the GroupId of a clan-members
// request, where IsDigits accepts it.
ClanResourceResponseItem ClanItemOf(const models::GroupV2& group) {
  return {.GroupId = std::to_string(group.GroupId),
          .Name = group.Name,
          .Callsign = group.ClanInfo.ClanCallsign,
          .MemberCount = group.MemberCount};
}

// Shared by the two handlers that answer with clans; the handler's name is used only in the log
// message.
Result<CallResourceResponse> ClanListReply(const std::vector<ClanResourceResponseItem>& clans,
                                           std::string_view handler) {
  auto written = models::WriteJson(clans);
  if (!written) {
    backend::log::Default().Error("Unable to marshal " + std::string(handler) + " response",
                                  {{"error", written.error()}});
    return std::unexpected(written.error());
  }
  return Reply(kOk, std::move(*written));
}

// The empty text needs its own test, because all_of is true for an empty range. "123" passes,
// while "", "-1" and "12a" do not. The plain character comparison does not depend on the locale.
bool IsDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Looks a clan up by its name, so the list in the reply holds one clan or none.
Result<CallResourceResponse> clanSearchResourceHandler(const Datasource& datasource,
                                                       const CallResourceRequest& request) {
  auto body = models::Decode<ClanSearchResourceRequestBody>(request.body);
  if (!body) {
    backend::log::Default().Error("Unable to unmarshal clan search body", {{"error", body.error()}});
    return std::unexpected(body.error());
  }
  const ClientRef client = datasource.Client();
  // Tested before the empty query below, so a missing key is reported even when nothing was typed.
  if (!client) return NoClient();
  // No clan has the empty name, and the web API has no path for it.
  if (body->Query.empty()) return ClanListReply({}, "clanSearchResourceHandler");

  auto group = client->RequestGroupByName(request.context, body->Query);
  std::vector<ClanResourceResponseItem> clans;
  // Three outcomes: a group gives one item, "no such group" leaves the list empty with status 200,
  // and any other error is logged and returned, which the caller sees as a 500.
  if (group) {
    clans.push_back(ClanItemOf(group->Detail));
  } else if (!bungieApi::IsNoSuchGroup(group.error())) {
    backend::log::Default().Error("Error requesting clan by name", {{"error", group.error()}});
    return std::unexpected(group.error());
  }
  return ClanListReply(clans, "clanSearchResourceHandler");
}

Result<CallResourceResponse> playerClanResourceHandler(const Datasource& datasource,
                                                       const CallResourceRequest& request) {
  auto body = models::Decode<PlayerClanResourceRequestBody>(request.body);
  // A bad id overwrites the decoded body with a failure, so it takes the same path as malformed
  // JSON: logged, returned, and no request made. "12/3", for example, stops here. Testing body
  // first keeps the dereference valid.
  if (body && !IsDigits(body->MembershipId)) body = backend::Fail("membershipId is not a string of digits");
  if (!body) {
    backend::log::Default().Error("Unable to unmarshal playerClan body", {{"error", body.error()}});
    return std::unexpected(body.error());
  }
  const ClientRef client = datasource.Client();
  if (!client) return NoClient();

  auto groups = client->RequestGroupsForMember(request.context, body->MembershipType, body->MembershipId);
  std::vector<ClanResourceResponseItem> clans;
  if (groups) {
    // One item for each membership in the reply, in its order; a player without a clan gives an
    // empty list.
    for (const auto& membership : groups->Results) clans.push_back(ClanItemOf(membership.Group));
  } else if (!bungieApi::IsNoSuchGroup(groups.error())) {
    backend::log::Default().Error("Error requesting clans of player",
                                  {{"error", groups.error()}, {"membershipId", body->MembershipId}});
    return std::unexpected(groups.error());
  }
  return ClanListReply(clans, "playerClanResourceHandler");
}

// Lists a clan's members by group id, the GroupId that the clan lists above hand out. An id of
// digits that names no group is answered with an empty list, and one with other characters is a
// failure.
Result<CallResourceResponse> clanMembersResourceHandler(const Datasource& datasource,
                                                        const CallResourceRequest& request) {
  auto body = models::Decode<ClanMembersResourceRequestBody>(request.body);
  if (body && !IsDigits(body->GroupId)) body = backend::Fail("groupId is not a string of digits");
  if (!body) {
    backend::log::Default().Error("Unable to unmarshal clanMembers body", {{"error", body.error()}});
    return std::unexpected(body.error());
  }
  const ClientRef client = datasource.Client();
  if (!client) return NoClient();

  auto members = query::ReadClanMembers(*client, request.context, body->GroupId);
  std::vector<ClanMemberResourceResponseItem> items;
  if (members) {
    for (auto& member : *members) {
      // The membership type goes out beside the id because the character and player-clan requests
      // need both to name a player.
      items.push_back({.Name = std::move(member.name),
                       .MembershipType = member.membershipType,
                       .MembershipId = std::move(member.membershipId)});
    }
  } else if (!bungieApi::IsNoSuchGroup(members.error())) {
    backend::log::Default().Error("Error requesting clan members",
                                  {{"error", members.error()}, {"groupId", body->GroupId}});
    return std::unexpected(members.error());
  }
  auto written = models::WriteJson(items);
  if (!written) {
    backend::log::Default().Error("Unable to marshal clanMembersResourceHandler response",
                                  {{"error", written.error()}});
    return std::unexpected(written.error());
  }
  return Reply(kOk, std::move(*written));
}

// Turns every outcome of a handler into a reply, so the caller has no error case to deal with. The
// request's method is not looked at.
CallResourceResponse RouteResource(const Datasource& datasource, const CallResourceRequest& request) {
  for (const auto& route : kRoutes) {
    if (route.path != request.path) continue;
    auto reply = route.handler(datasource, request);
    // The error's own message is dropped here and the caller gets a fixed body. For a missing key
    // nothing is logged either, as NoClient writes no entry.
    if (!reply) return Reply(kInternalError, std::string(kUnexpectedErrorBody));
    // The explicit move is needed because *reply is not a plain local variable; without it the
    // reply, body included, would be copied.
    return std::move(*reply);
  }
  return Reply(kNotFound, std::string(kResourceNotFoundBody));
}

}  // namespace plugin
