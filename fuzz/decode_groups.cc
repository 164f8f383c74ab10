// A group reply from the input, judged as each of the three group requests judges its reply (a
// members page, a clan found by name, a member's clans): only an object or null decodes, an
// envelope that names a status other than "Success" or asks for a wait never passes, one that
// names none passes, only GroupNotFound and ClanNotFound read as "no such group", and a decoded
// reply holds the document's counts, ids and names (U+FFFD where a lone surrogate escape stood).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_oracle.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/exchange.h"

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The group requests' rule for an envelope that names no status (groups.cc).
constexpr auto kAbsent = bungieApi::AbsentStatus::Succeeds;

template <class T>
backend::Result<models::DestinyResponse<T>> Judge(const std::string& body) {
  return bungieApi::JudgeEnvelope<T>({.status = 200, .body = body, .redirectTo = {}}, kAbsent).result;
}

std::optional<std::string_view> Text(const std::optional<element>& value) {
  if (!value || value->type() != element_type::STRING) return std::nullopt;
  return value->get_string().value_unsafe();
}

std::optional<std::int64_t> Integer(const std::optional<element>& value) {
  if (!value || !value->is_int64()) return std::nullopt;
  return value->get_int64().value_unsafe();
}

// The id a text member states, when the oracle reads it as a decimal number.
std::optional<std::int64_t> TextId(const std::optional<element>& value) {
  const auto text = Text(value);
  return text ? fuzz::DecimalKey(*text) : std::nullopt;
}

// The envelope's verdict as the document states it plainly: whether it must fail (a status other
// than "Success", a wait asked for), or none when the oracle cannot say.
std::optional<bool> MustFail(element root) {
  if (root.type() != element_type::OBJECT) return std::nullopt;
  const auto wait = Integer(fuzz::MemberAt(root, {"ThrottleSeconds"}));
  const auto code = Integer(fuzz::MemberAt(root, {"ErrorCode"}));
  if (wait && *wait > 0) return true;
  if (code && (*code == 31 || *code == 35 || *code == 36 || *code == 37)) return true;
  const auto status = Text(fuzz::MemberAt(root, {"ErrorStatus"}));
  if (status) return *status != "Success";
  return std::nullopt;
}

// A member's card holds the document's ids and names.
void CheckCard(element member, const models::GroupUserInfoCard& card) {
  const auto info = fuzz::MemberAt(member, {"destinyUserInfo"});
  if (!info) return;
  if (const auto id = TextId(fuzz::MemberAt(*info, {"membershipId"})))
    fuzz::Require(card.MembershipId == *id, "a member's membership id");
  if (const auto type = Integer(fuzz::MemberAt(*info, {"membershipType"})))
    fuzz::Require(card.MembershipType == *type, "a member's membership type");
  if (const auto name = Text(fuzz::MemberAt(*info, {"displayName"})))
    fuzz::Require(card.DisplayName == *name, "a member's display name");
  if (const auto name = Text(fuzz::MemberAt(*info, {"bungieGlobalDisplayName"})))
    fuzz::Require(card.BungieGlobalDisplayName == *name, "a member's Bungie name");
  const std::string shown = models::MemberName(card);
  fuzz::Require(shown.starts_with(card.BungieGlobalDisplayName.empty() || !card.BungieGlobalDisplayNameCode
                                      ? card.DisplayName
                                      : card.BungieGlobalDisplayName + "#"),
                "a member is shown by the Bungie name when it has one");
}

void CheckGroup(std::optional<element> group, const models::GroupV2& decoded) {
  if (!group) return;
  if (const auto id = TextId(fuzz::MemberAt(*group, {"groupId"})))
    fuzz::Require(decoded.GroupId == *id, "a group's id");
  if (const auto name = Text(fuzz::MemberAt(*group, {"name"})))
    fuzz::Require(decoded.Name == *name, "a group's name");
  if (const auto callsign = Text(fuzz::MemberAt(*group, {"clanInfo", "clanCallsign"})))
    fuzz::Require(decoded.ClanInfo.ClanCallsign == *callsign, "a clan's callsign");
}

// A page of results holds the document's count and one entry per listed result.
template <class Page, class OnResult>
void CheckPage(std::optional<element> response, const Page& page, const OnResult& onResult) {
  if (!response) return;
  if (const auto total = Integer(fuzz::MemberAt(*response, {"totalResults"})))
    fuzz::Require(page.TotalResults == *total, "the total of results");
  const auto results = fuzz::MemberAt(*response, {"results"});
  if (!results || results->type() != element_type::ARRAY) return;
  const auto listed = results->get_array().value_unsafe();
  fuzz::Require(page.Results.size() == listed.size(), "one result per listed one");
  std::size_t i = 0;
  for (const element result : listed) onResult(result, page.Results[i++]);
}

template <class T>
void CheckVerdict(const backend::Result<models::DestinyResponse<T>>& judged, const fuzz::JsonOracle& oracle) {
  if (oracle.Malformed() || oracle.RootIsNoRecord()) fuzz::Require(!judged, "only an object or null decodes");
  if (oracle.RootIs(element_type::NULL_VALUE)) fuzz::Require(judged.has_value(), "null is an empty reply");
  const auto mustFail = oracle.WellFormed() ? MustFail(oracle.Root()) : std::nullopt;
  if (judged && mustFail)
    fuzz::Require(!*mustFail, "only a Success envelope passes, and none asking to wait");
  if (!judged && bungieApi::IsNoSuchGroup(judged.error())) {
    // The failure keeps only its message, "<ErrorStatus>: <Message>": a status that itself
    // begins "GroupNotFound: " reads alike (no status of the web API holds ": ").
    const auto status =
        oracle.WellFormed() ? Text(fuzz::MemberAt(oracle.Root(), {"ErrorStatus"})) : std::nullopt;
    const auto names = [&status](std::string_view code) {
      return *status == code || status->starts_with(std::string(code) + ": ");
    };
    fuzz::Require(!status || names("GroupNotFound") || names("ClanNotFound"),
                  "no such group only when the envelope says so");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const auto members = Judge<models::SearchResultOfGroupMember>(body);
  const auto byName = Judge<models::GroupResponse>(body);
  const auto memberships = Judge<models::GetGroupsForMemberResponse>(body);
  const fuzz::JsonOracle oracle(body);
  CheckVerdict(members, oracle);
  CheckVerdict(byName, oracle);
  CheckVerdict(memberships, oracle);
  if (!oracle.RootIs(element_type::OBJECT)) return 0;

  const auto response = fuzz::MemberAt(oracle.Root(), {"Response"});
  if (members) {
    CheckPage(response, members->Response, [](element listed, const models::GroupMember& member) {
      if (const auto id = TextId(fuzz::MemberAt(listed, {"groupId"})))
        fuzz::Require(member.GroupId == *id, "a member's group id");
      CheckCard(listed, member.DestinyUserInfo);
    });
  }
  if (byName && response) CheckGroup(fuzz::MemberAt(*response, {"detail"}), byName->Response.Detail);
  if (memberships) {
    CheckPage(response, memberships->Response, [](element listed, const models::GroupMembership& membership) {
      CheckGroup(fuzz::MemberAt(listed, {"group"}), membership.Group);
      if (const auto member = fuzz::MemberAt(listed, {"member"}))
        CheckCard(*member, membership.Member.DestinyUserInfo);
    });
  }
  return 0;
}
