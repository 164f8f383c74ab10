// A profile reply from the input, as the health check and the character list request it: the
// two agree, only a "Success" envelope passes, every character row is well formed, and every
// log line written meanwhile (the profile is logged when it has no characters data) is JSON.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fake_api.h"
#include "fuzz/fast_path.h"
#include "fuzz/json_oracle.h"
#include "pkg/bungieApi/exchange.h"

namespace {
std::shared_ptr<fuzz::LogCapture> gLog;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gLog = fuzz::CaptureLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  // The health check's verdict, by the client's own envelope check; the character list below
  // goes through the whole exchange, which need not be run twice for the same reply.
  const auto profile = bungieApi::JudgeEnvelope<models::DestinyProfileResponse>(
                           {.status = 200, .body = body, .redirectTo = {}}, bungieApi::AbsentStatus::Fails)
                           .result;
  fuzz::RequireFastPathAgrees<models::DestinyResponse<models::DestinyProfileResponse>>(body);
  const fuzz::JsonOracle oracle(body);
  if (oracle.Malformed() || oracle.RootIsNoRecord())
    fuzz::Require(!profile, "only an object or null decodes");
  if (profile) fuzz::Require(profile->ErrorStatus == "Success", "only a Success envelope passes");

  const auto& client = fuzz::FakeClient([&body](std::string_view) { return body; });
  const auto characters = client.RequestCharacterDescriptions(backend::Context{}, 2, "4611686018522648296");
  fuzz::Require(characters.has_value() == profile.has_value(),
                "the character list fails exactly when the profile does");
  if (characters) {
    const auto& data = profile->Response.Characters.Data;
    fuzz::Require(characters->size() == (data ? data->size() : 0), "one row per character");
    static const std::set<std::string> kNames = {"Titan", "Hunter", "Warlock", "Unknown"};
    for (const auto& row : *characters) {
      const auto id = fuzz::DecimalKey(row.CharacterId);
      fuzz::Require(id && data->contains(*id) && std::to_string(*id) == row.CharacterId,
                    "ids in plain decimal");
      fuzz::Require(kNames.contains(row.Description), "a class name");
    }
  }
  for (const auto& line : gLog->Take()) {
    fuzz::Require(fuzz::JsonOracle(line).RootIs(simdjson::dom::element_type::OBJECT),
                  "a log line is a JSON object");
  }
  return 0;
}
