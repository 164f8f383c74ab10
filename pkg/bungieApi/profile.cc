// The profile requests: the profile itself and the character descriptions drawn from it.
#include <array>
#include <utility>

#include "backend/log.h"
#include "models/write_json.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/exchange.h"
#include "pkg/bungieApi/url.h"

namespace bungieApi {
namespace {

using backend::Result;

// Enough for RequestCharacterDescriptions, which reads nothing but Characters.Data from the
// answer.
constexpr std::array<std::int64_t, 1> kCharactersComponent{200};
// Both parts come with one request: RequestMemberProfile reads the name from Profile.Data and the
// characters from Characters.Data.
constexpr std::array<std::int64_t, 2> kProfileAndCharactersComponents{100, 200};

// The id arrives as text and is escaped, so that a character with a meaning in URLs cannot change
// the path; the type is a number and needs no escaping. Type 3 and id "4611" give
// "/Platform/Destiny2/3/Profile/4611/".
std::string ProfilePath(std::int64_t membershipType, std::string_view membershipId) {
  return "/Platform/Destiny2/" + std::to_string(membershipType) + "/Profile/" +
         EscapeKeepingUnreserved(membershipId) + "/";
}

}  // namespace

// A value outside 0 to 2 gives "Unknown" rather than an error, so one unfamiliar class does not
// fail the whole profile it came with.
std::string GetClassTypeName(std::int64_t classType) {
  switch (classType) {
    case 0:
      return "Titan";
    case 1:
      return "Hunter";
    case 2:
      return "Warlock";
    default:
      return "Unknown";
  }
}

// Hands back the envelope as decoded, for callers that need more than the Response that
// RequestProfile takes out of it.
Result<models::DestinyResponse<models::DestinyProfileResponse>> BungieAPI::RequestProfileRaw(
    const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
    std::span<const std::int64_t> components) const {
  Parameters params;
  // One value is appended per component, in the order of the span: {100, 200} leaves "100" and
  // "200" under the one key. An empty span leaves the key out altogether.
  for (const std::int64_t component : components) params["components"].push_back(std::to_string(component));
  return fetchEnvelope<models::DestinyProfileResponse>(context, ProfilePath(membershipType, membershipId),
                                                       std::move(params), AbsentStatus::Fails);
}

// A failure of RequestProfileRaw passes through unchanged. On success the Response is moved out of
// the local envelope, which saves copying a large profile.
Result<models::DestinyProfileResponse> BungieAPI::RequestProfile(
    const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
    std::span<const std::int64_t> components) const {
  auto envelope = RequestProfileRaw(context, membershipType, membershipId, components);
  if (!envelope) return std::unexpected(envelope.error());
  return std::move(envelope->Response);
}

// Describes each character by its class and stores the list for CharacterDescriptionsFor to find.
// A failed request is logged and returned; a profile without character data gives an empty list
// instead of an error, and that list is not stored, so the next lookup asks again.
Result<CharacterDescriptions> BungieAPI::RequestCharacterDescriptions(const backend::Context& context,
                                                                      std::int64_t membershipType,
                                                                      std::string_view membershipId) const {
  auto profile = RequestProfile(context, membershipType, membershipId, kCharactersComponent);
  if (!profile) {
    backend::log::Default().Error("Error requesting profile",
                                  {{"error", profile.error()}, {"membershipId", std::string(membershipId)}});
    return std::unexpected(profile.error());
  }
  // Absent data differs from an empty map: the map goes on to be stored as an empty list, absent
  // data is only logged.
  const auto& characters = profile->Characters.Data;
  if (!characters) {
    // Serialized for the log line alone. If that fails, the text "null" takes its place, so the
    // raw field still holds JSON.
    auto written = models::WriteJson(*profile);
    backend::log::Default().Warn(
        "Characters data in profile response is empty",
        {{"profile", backend::log::RawJson{written ? *std::move(written) : std::string("null")}}});
    return CharacterDescriptions{};
  }
  CharacterDescriptions items;
  items.reserve(characters->size());
  for (const auto& [characterId, character] : *characters) {
    items.push_back(
        {.CharacterId = std::to_string(characterId), .Description = GetClassTypeName(character.ClassType)});
  }
  // Passed without std::move because the same list is returned below.
  characterDescriptions_->Store(membershipType, membershipId, items);
  return items;
}

// Gets the name and the characters in one request and stores the descriptions as
// RequestCharacterDescriptions does, so a later CharacterDescriptionsFor on this profile can do
// without a request. A failed request is returned without a log line here, and a missing part
// leaves its member unfilled rather than failing the call.
Result<MemberProfile> BungieAPI::RequestMemberProfile(const backend::Context& context,
                                                      std::int64_t membershipType,
                                                      std::string_view membershipId) const {
  auto profile = RequestProfile(context, membershipType, membershipId, kProfileAndCharactersComponents);
  if (!profile) return std::unexpected(profile.error());
  MemberProfile member;
  if (const auto& data = profile->Profile.Data) member.name = models::MemberName(data->UserInfo);
  const auto& characters = profile->Characters.Data;
  // Leaves before the Store below, so missing character data never puts an empty list in the
  // cache.
  if (!characters) return member;
  CharacterDescriptions items;
  items.reserve(characters->size());
  for (const auto& [characterId, character] : *characters) {
    // The reference is used within this iteration only, so a later emplace_back that moves the
    // elements cannot leave it dangling.
    auto& described = member.characters.emplace_back(
        MemberProfile::Character{.id = std::to_string(characterId),
                                 .description = GetClassTypeName(character.ClassType),
                                 .lastPlayed = {}});
    // Only the whole seconds are kept; a character without a date keeps the empty lastPlayed set
    // above.
    if (character.DateLastPlayed) described.lastPlayed = character.DateLastPlayed->seconds;
    items.push_back({.CharacterId = described.id, .Description = described.description});
  }
  characterDescriptions_->Store(membershipType, membershipId, items);
  return member;
}

// A selected id that the held list lacks counts as a miss, so a newly made character leads to a
// request. The list that request returns is handed on even if it still lacks the id.
Result<CharacterDescriptions> BungieAPI::CharacterDescriptionsFor(
    const backend::Context& context, std::int64_t membershipType, std::string_view membershipId,
    std::span<const std::string> selected) const {
  // The held list is copied into the result, so the caller may change its own without touching the
  // cache.
  if (auto held = characterDescriptions_->Find(membershipType, membershipId, selected)) return *held;
  return RequestCharacterDescriptions(context, membershipType, membershipId);
}

}  // namespace bungieApi
