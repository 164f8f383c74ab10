// A definition table of activities from the input: a document that is no object stores nothing,
// only decimal keys are stored, and where the table decodes cleanly each entry's display name
// is the one the document holds.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_oracle.h"
#include "models/json.h"
#include "pkg/bungieApi/definitions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The decoder gets its own copy, so the oracle still reads the original input whatever padding
  // does to body.
  std::string body(text);
  const auto decoded = bungieApi::DecodeActivityTable(models::PadForParsing(body));
  const fuzz::JsonOracle oracle(text);
  if (oracle.Malformed() || oracle.RootIsNoRecord()) {
    fuzz::Require(decoded.table.empty() && !decoded.status, "a document that is no object stores nothing");
  }
  // From here on the root is an object, which the unchecked value_unsafe calls below rely on.
  if (!oracle.RootIs(simdjson::dom::element_type::OBJECT)) return 0;

  // Counts how often each hash occurs, so repeated keys can be recognised later.
  std::map<std::int64_t, int> keyCount;
  for (auto [key, value] : oracle.Root().get_object().value_unsafe()) {
    if (const auto hash = fuzz::DecimalKey(key)) ++keyCount[*hash];
  }
  // Holds for a failed decode too: keys "1", "1" and "x" give one distinct hash, so at most one
  // entry may be stored.
  fuzz::Require(decoded.table.size() <= keyCount.size(), "only decimal keys are stored");
  if (!decoded.status) return 0;
  for (auto [key, value] : oracle.Root().get_object().value_unsafe()) {
    const auto hash = fuzz::DecimalKey(key);
    // With a repeated hash the document alone does not say which occurrence should be kept, so
    // such entries are not compared.
    if (!hash || keyCount[*hash] != 1) continue;
    // Checked before the value's type, so a decimal key must be stored even when its value is not
    // an object.
    fuzz::Require(decoded.table.Find(*hash).has_value(), "every entry of a clean table is stored");
    if (value.type() != simdjson::dom::element_type::OBJECT) continue;
    const auto display = fuzz::OnlyMember(value.get_object().value_unsafe(), "displayProperties");
    // Without a displayProperties object or a string name there is nothing to compare, and the
    // entry passes.
    if (!display || display->type() != simdjson::dom::element_type::OBJECT) continue;
    const auto name = fuzz::OnlyMember(display->get_object().value_unsafe(), "name");
    if (!name || name->type() != simdjson::dom::element_type::STRING) continue;
    fuzz::Require(*decoded.table.Find(*hash) == name->get_string().value_unsafe(),
                  "the entry's display name");
  }
  return 0;
}
