#include "pkg/plugin/resources.h"

#include <array>
#include <utility>
#include <vector>

#include "backend/log.h"
#include "models/json.h"
#include "models/write_json.h"
#include "pkg/bungieApi/url.h"
#include "pkg/plugin/datasource.h"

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

constexpr std::array kRoutes{
    Route{"profile-search", &profileSearchResourceHandler},
    Route{"list-characters", &listCharactersResourceHandler},
    Route{"list-activity-modes", &listActivityModesResourceHandler},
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

Result<CallResourceResponse> profileSearchResourceHandler(const Datasource& datasource,
                                                          const CallResourceRequest& request) {
  auto body = models::Decode<ProfileSearchResourceRequestBody>(request.body);
  if (!body) {
    backend::log::Default().Error("Unable to unmarshal profile search body", {{"error", body.error()}});
    return std::unexpected(body.error());
  }
  const ClientRef client = datasource.Client();
  if (!client) return NoClient();

  const std::string url = client->SearchOrigin() + "/players/0/" +
                          bungieApi::EscapeKeepingUnreservedAndPathMarks(body->Query) + "/";
  auto found = client->Get(request.context, url);
  if (!found) {
    backend::log::Default().Error("Unable call to DTR search failed", {{"error", found.error()}});
    return std::unexpected(found.error());
  }
  return Reply(kOk, std::move(*found));
}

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

Result<CallResourceResponse> listActivityModesResourceHandler(const Datasource& datasource,
                                                              const CallResourceRequest& request) {
  const ClientRef client = datasource.Client();
  if (!client) return NoClient();

  const auto definitions = client->GetAllActivityModeDefinitions(request.context);
  std::vector<ListActivityModeResourceResponseItem> rows;
  if (definitions) {
    rows.reserve(definitions->size());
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

CallResourceResponse RouteResource(const Datasource& datasource, const CallResourceRequest& request) {
  for (const auto& route : kRoutes) {
    if (route.path != request.path) continue;
    auto reply = route.handler(datasource, request);
    if (!reply) return Reply(kInternalError, std::string(kUnexpectedErrorBody));
    return std::move(*reply);
  }
  return Reply(kNotFound, std::string(kResourceNotFoundBody));
}

}  // namespace plugin
