// A statistics query's JSON body from the input: only an object or null decodes, every failure is
// the caller's (a 400), and where the document states its members plainly the query is taken
// exactly when it names a profile, its "groupBy" is one of "", "mode" and "character", and its
// "stats" are at most 32 distinct ids each matching ^[A-Za-z][A-Za-z0-9]{0,63}$, a refused
// "stats" naming itself in the message; the ids taken are the document's, in order.
#include "pkg/query/statistics_query.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_oracle.h"

namespace {

using simdjson::dom::element_type;

// The texts of a member that is an array of strings, or none.
std::optional<std::vector<std::string>> Texts(simdjson::dom::element list) {
  if (list.type() != element_type::ARRAY) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto item : list.get_array().value_unsafe()) {
    if (item.type() != element_type::STRING) return std::nullopt;
    texts.emplace_back(item.get_string().value_unsafe());
  }
  return texts;
}

// Whether a list of stat ids may be asked for, by the rule stated as a pattern.
bool StatsAllowed(const std::vector<std::string>& ids) {
  static const std::regex kStatId("^[A-Za-z][A-Za-z0-9]{0,63}$");
  if (ids.size() > 32) return false;
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!std::regex_match(id, kStatId) || !seen.insert(id).second) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto query = query::DecodeStatisticsQuery(text);
  if (!query)
    fuzz::Require(query.error().cause == backend::Cause::Input, "a refused query is the caller's fault");
  const fuzz::JsonOracle oracle(text);
  if (oracle.Malformed() || oracle.RootIsNoRecord()) fuzz::Require(!query, "only an object or null decodes");
  if (oracle.RootIs(element_type::NULL_VALUE)) fuzz::Require(!query, "null names no profile");
  if (!oracle.RootIs(element_type::OBJECT)) return 0;

  // The members the verdict depends on, each stated once and of its kind; absent or null is
  // the zero value. Otherwise the oracle says nothing of the verdict.
  const auto root = oracle.Root();
  const auto stated = [&root](std::initializer_list<std::string_view> path, element_type kind) {
    std::optional<simdjson::dom::element> value = fuzz::MemberAt(root, path);
    return value && (value->type() == kind || value->type() == element_type::NULL_VALUE) ? value
                                                                                         : std::nullopt;
  };
  const auto absent = [&root](std::string_view key) {
    return fuzz::Matching(root.get_object().value_unsafe(), key).empty();
  };
  const auto stats = stated({"stats"}, element_type::ARRAY);
  const auto groupBy = stated({"groupBy"}, element_type::STRING);
  const auto type = stated({"profile", "membershipType"}, element_type::INT64);
  const auto id = stated({"profile", "membershipId"}, element_type::STRING);
  const auto ids = stats ? (stats->is_null() ? std::vector<std::string>() : Texts(*stats)) : std::nullopt;

  if (query && ids) fuzz::Require(query->Stats == *ids, "the stat ids taken are the document's, in order");
  if (query && ids) fuzz::Require(StatsAllowed(*ids), "only allowed stats are taken");
  if (!query && query.error().message.starts_with("\"stats\": ") && ids)
    fuzz::Require(!StatsAllowed(*ids), "allowed stats are not refused");

  const bool others = fuzz::Matching(root.get_object().value_unsafe(), "characters").size() <= 1 &&
                      fuzz::Matching(root.get_object().value_unsafe(), "activityMode").size() <= 1;
  if (!others || !ids || !(groupBy || absent("groupBy")) || !type || !id) return 0;
  const auto characters = fuzz::MemberAt(root, {"characters"});
  const auto mode = fuzz::MemberAt(root, {"activityMode"});
  if (characters && !characters->is_null() && !Texts(*characters)) return 0;
  if (mode && !mode->is_null() && !mode->is_int64()) return 0;
  const bool profile = !type->is_null() && type->get_int64().value_unsafe() != 0 && !id->is_null() &&
                       !id->get_string().value_unsafe().empty();
  const std::string_view grouping =
      groupBy && !groupBy->is_null() ? groupBy->get_string().value_unsafe() : "";
  const bool known = grouping.empty() || grouping == "mode" || grouping == "character";
  fuzz::Require(query.has_value() == (profile && known && StatsAllowed(*ids)),
                "taken exactly when it names a profile, a known grouping and allowed stats");
  if (profile && !StatsAllowed(*ids))
    fuzz::Require(query.error().message.starts_with("\"stats\": "), "refused stats name themselves");
  return 0;
}
