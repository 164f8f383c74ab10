// A manifest reply from the input: the manifest request and the definition-table request that
// follows it agree, whatever content path the reply names (the fake transport checks that the
// key goes to the web API origin alone).
#include <cstddef>
#include <cstdint>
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
  const auto client = fuzz::FakeClient([&body](std::string_view url) {
    const bool manifest = url.starts_with(std::string(fuzz::kApiOrigin) + "/Platform/Destiny2/Manifest/?");
    return manifest ? body : std::string(kTableBody);
  });
  const auto manifest = client.RequestManifest(backend::Context{});
  const fuzz::JsonOracle oracle(body);
  if (oracle.Malformed() || oracle.RootIsNoRecord())
    fuzz::Require(!manifest, "only an object or null decodes");

  const auto table = client.RequestDefinitionTable(backend::Context{}, "DestinyActivityDefinition");
  if (!manifest) fuzz::Require(!table, "no table without a manifest");
  if (table) fuzz::Require(*table == kTableBody, "the table comes back unchanged");
  return 0;
}
