// A query's JSON body from the input: a body that is no object fails, null gives an invalid
// model, and the members that the document states plainly are the members decoded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/json_oracle.h"
#include "pkg/query/query.h"

// Reads the same bytes twice, with the project's decoder and with the oracle's own JSON parser,
// and compares the results. The checks narrow from the whole document to single members, and a
// member is compared only where the oracle finds exactly one matching key with a value of the
// expected type.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using simdjson::dom::element_type;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto model = query::DecodeQueryModel(text);
  const fuzz::JsonOracle oracle(text);
  // A document the oracle refuses for depth, UTF-8 or number range counts as neither, so the
  // decoder may accept or refuse it.
  if (oracle.Malformed() || oracle.RootIsNoRecord()) fuzz::Require(!model, "only an object or null decodes");
  if (oracle.RootIs(element_type::NULL_VALUE)) {
    fuzz::Require(model && !query::IsValidQueryModel(*model), "null decodes to an invalid model");
  }
  if (!model || !oracle.RootIs(element_type::OBJECT)) return 0;

  const auto root = oracle.Root().get_object().value_unsafe();
  if (const auto mode = fuzz::OnlyMember(root, "activityMode"); mode && mode->is_int64()) {
    fuzz::Require(model->ActivityMode == mode->get_int64().value_unsafe(), "the activity mode");
  }
  if (const auto characters = fuzz::OnlyMember(root, "characters");
      characters && characters->type() == element_type::ARRAY) {
    std::vector<std::string> expected;
    for (auto id : characters->get_array().value_unsafe()) {
      if (id.type() == element_type::STRING) expected.emplace_back(id.get_string().value_unsafe());
    }
    // Sizes match only when every element is a string: ["1", 2] gives one id for two elements and
    // is skipped, while [] expects an empty list.
    if (expected.size() == characters->get_array().value_unsafe().size()) {
      fuzz::Require(model->Characters == expected, "the character ids, in order, repeats kept");
    }
  }
  const auto profile = fuzz::OnlyMember(root, "profile");
  if (!profile || profile->type() != element_type::OBJECT) return 0;
  const auto type = fuzz::OnlyMember(profile->get_object().value_unsafe(), "membershipType");
  const auto id = fuzz::OnlyMember(profile->get_object().value_unsafe(), "membershipId");
  if (type && type->is_int64() && id && id->type() == element_type::STRING) {
    // Type 3 with id "46" is valid; type 0 or an empty id is not, and a negative type passes.
    const bool valid = type->get_int64().value_unsafe() != 0 && !id->get_string().value_unsafe().empty();
    fuzz::Require(query::IsValidQueryModel(*model) == valid, "valid exactly with a membership type and id");
  }
  return 0;
}
