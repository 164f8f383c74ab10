// The two resource request bodies from the input, through the routes of a data source without a
// key: both answer the fixed 500, and a body is logged as undecodable exactly when it is not an
// object (or null) or states a member of the wrong kind.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fake_api.h"
#include "fuzz/json_oracle.h"
#include "pkg/plugin/datasource.h"
#include "pkg/plugin/resources.h"

namespace {

std::shared_ptr<fuzz::LogCapture> gLog;

// What the body says of one member: nothing (absent or null), the right kind, the wrong kind,
// or something the oracle leaves alone (several keys match).
enum class Stated { Nothing, Right, Wrong, Unclear };

Stated Member(simdjson::dom::object body, std::string_view key, bool wantString) {
  using simdjson::dom::element_type;
  const auto found = fuzz::Matching(body, key);
  if (found.empty()) return Stated::Nothing;
  if (found.size() > 1) return Stated::Unclear;
  const auto value = found.front();
  if (value.type() == element_type::NULL_VALUE) return Stated::Nothing;
  if (wantString) return value.type() == element_type::STRING ? Stated::Right : Stated::Wrong;
  if (value.is_int64()) return Stated::Right;
  return value.type() == element_type::UINT64 ? Stated::Unclear : Stated::Wrong;  // beyond int64
}

// Whether the route logged its decoding failure.
bool LoggedUndecodable(const plugin::Datasource& datasource, const std::string& path, const std::string& body,
                       std::string_view message) {
  backend::CallResourceRequest request;
  request.path = path;
  request.method = "POST";
  request.body = body;
  const auto reply = plugin::RouteResource(datasource, request);
  fuzz::Require(reply.status == 500 && reply.body == plugin::kUnexpectedErrorBody, "no key: the fixed 500");
  bool logged = false;
  for (const auto& line : gLog->Take()) logged = logged || line.find(message) != std::string::npos;
  return logged;
}

void Check(bool logged, const fuzz::JsonOracle& oracle, std::initializer_list<Stated> members) {
  if (oracle.Malformed() || oracle.RootIsNoRecord()) fuzz::Require(logged, "an undecodable body is logged");
  if (!oracle.RootIs(simdjson::dom::element_type::OBJECT)) return;
  bool anyWrong = false;
  bool allFine = true;
  for (const auto stated : members) {
    anyWrong = anyWrong || stated == Stated::Wrong;
    allFine = allFine && (stated == Stated::Nothing || stated == Stated::Right);
  }
  if (anyWrong) fuzz::Require(logged, "a member of the wrong kind fails the body");
  if (allFine) fuzz::Require(!logged, "a body of the right kinds decodes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gLog = fuzz::CaptureLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const plugin::Datasource keyless(nullptr);
  const std::string body(reinterpret_cast<const char*>(data), size);
  const fuzz::JsonOracle oracle(body);
  const bool object = oracle.RootIs(simdjson::dom::element_type::OBJECT);
  const auto root = object ? oracle.Root().get_object().value_unsafe() : simdjson::dom::object();

  const bool searchLogged =
      LoggedUndecodable(keyless, "profile-search", body, "Unable to unmarshal profile search body");
  Check(searchLogged, oracle, {object ? Member(root, "query", true) : Stated::Unclear});

  const bool charactersLogged =
      LoggedUndecodable(keyless, "list-characters", body, "Unable to unmarshal listCharacters body");
  Check(charactersLogged, oracle,
        {object ? Member(root, "membershipType", false) : Stated::Unclear,
         object ? Member(root, "membershipId", true) : Stated::Unclear});
  return 0;
}
