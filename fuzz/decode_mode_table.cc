// A definition table of activity modes from the input: a document that is no object stores
// nothing, entries come in ascending hash order, each from a decimal key, and where the table
// decodes cleanly each entry holds the document's mode type and display name.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_oracle.h"
#include "models/json.h"
#include "pkg/bungieApi/definitions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using simdjson::dom::element_type;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string body(text);
  // The table comes back as an indexable sequence of hash and definition pairs, so its order can
  // be checked as well as its content.
  const auto decoded = bungieApi::DecodeActivityModeTable(models::PadForParsing(body));
  const fuzz::JsonOracle oracle(text);
  if (oracle.Malformed() || oracle.RootIsNoRecord()) {
    fuzz::Require(decoded.table.empty() && !decoded.status, "a document that is no object stores nothing");
  }
  if (!oracle.RootIs(element_type::OBJECT)) return 0;

  std::map<std::int64_t, int> keyCount;
  for (auto [key, value] : oracle.Root().get_object().value_unsafe()) {
    if (const auto hash = fuzz::DecimalKey(key)) ++keyCount[*hash];
  }
  // Points into decoded.table, which is const and outlives this map, so the pointers stay valid.
  std::map<std::int64_t, const models::DestinyActivityModeDefinition*> stored;
  for (std::size_t i = 0; i < decoded.table.size(); ++i) {
    const auto& [hash, definition] = decoded.table[i];
    // The strict comparison rejects duplicates along with disorder: hashes 3, 7, 7 fail at i = 2.
    // Testing i == 0 first keeps i - 1 from wrapping around.
    fuzz::Require(i == 0 || decoded.table[i - 1].first < hash, "ascending hashes, each once");
    // Together with the strict order, this limits the table to one entry per distinct decimal key,
    // even when decoding failed partway.
    fuzz::Require(keyCount.contains(hash), "stored from a decimal key");
    stored[hash] = &definition;
  }
  // The checks below demand completeness, which only a clean decode promises.
  if (!decoded.status) return 0;
  for (auto [key, value] : oracle.Root().get_object().value_unsafe()) {
    const auto hash = fuzz::DecimalKey(key);
    if (!hash || keyCount[*hash] != 1) continue;
    // Must come before the lookups below: operator[] on an absent hash would insert a null
    // pointer, which they would then dereference.
    fuzz::Require(stored.contains(*hash), "every entry of a clean table is stored");
    if (value.type() != element_type::OBJECT) continue;
    const auto entry = value.get_object().value_unsafe();
    // A modeType that is absent or no int64 skips only this comparison; the display name is still
    // checked.
    if (const auto modeType = fuzz::OnlyMember(entry, "modeType"); modeType && modeType->is_int64()) {
      fuzz::Require(stored[*hash]->ModeType == modeType->get_int64().value_unsafe(), "the entry's mode type");
    }
    const auto display = fuzz::OnlyMember(entry, "displayProperties");
    if (!display || display->type() != element_type::OBJECT) continue;
    const auto name = fuzz::OnlyMember(display->get_object().value_unsafe(), "name");
    if (!name || name->type() != element_type::STRING) continue;
    // Reached only when both the display properties and the name have the expected types, so
    // get_string can be read unchecked.
    fuzz::Require(stored[*hash]->DisplayProperties.Name == name->get_string().value_unsafe(),
                  "the display name");
  }
  return 0;
}
