// A manifest reply from the input: the definition-table request made from the decoded manifest
// comes back unchanged, whatever content path the reply names (the fake transport checks that the
// key goes to the web API origin alone), and a decoded map of content paths holds the document's
// keys and texts (U+FFFD where a lone surrogate escape stood).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fake_api.h"
#include "fuzz/json_oracle.h"

namespace {
constexpr std::string_view kTableBody = R"({"1":{"displayProperties":{"name":"One"}}})";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // Every request made for the manifest, its second sending after a throttling reply included, is
  // answered with the input, and every one after it with the table. (Their URLs may be the same:
  // a content path is any URL the input names, the manifest's own among them.)
  bool manifestAnswered = false;
  const auto& client = fuzz::FakeClient([&body, &manifestAnswered](std::string_view) {
    return manifestAnswered ? std::string(kTableBody) : body;
  });
  const auto manifest = client.RequestManifest(backend::Context{});
  manifestAnswered = true;
  const fuzz::JsonOracle oracle(body);
  if (oracle.Malformed() || oracle.RootIsNoRecord())
    fuzz::Require(!manifest, "only an object or null decodes");
  if (manifest && oracle.RootIs(simdjson::dom::element_type::OBJECT)) {
    const auto paths = fuzz::MemberAt(oracle.Root(), {"Response", "jsonWorldContentPaths"});
    if (paths && paths->type() == simdjson::dom::element_type::OBJECT) {
      std::set<std::string> keys;
      for (auto [key, value] : paths->get_object().value_unsafe()) keys.emplace(key);
      std::set<std::string> decodedKeys;
      for (const auto& [key, value] : manifest->JsonWorldContentPaths) decodedKeys.insert(key);
      fuzz::Require(decodedKeys == keys, "the content paths' languages are the document's keys");
      for (auto [key, value] : paths->get_object().value_unsafe()) {
        if (fuzz::Matching(paths->get_object().value_unsafe(), key, /*ignoreCase=*/false).size() != 1 ||
            value.type() != simdjson::dom::element_type::STRING)
          continue;
        fuzz::Require(
            manifest->JsonWorldContentPaths.at(std::string(key)) == value.get_string().value_unsafe(),
            "a content path is the document's text");
      }
    }
  }

  if (!manifest) return 0;
  const auto table =
      client.RequestDefinitionTable(backend::Context{}, *manifest, "DestinyActivityDefinition");
  if (table) fuzz::Require(*table == kTableBody, "the table comes back unchanged");
  return 0;
}
