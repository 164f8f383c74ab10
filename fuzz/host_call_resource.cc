// CallResourceRequest from raw bytes, through the adapters to a keyless data source: exactly
// one reply, the fixed 500 on the routes (no key) and the fixed 404 everywhere else.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/host_requests.h"
#include "pkg/plugin/resources.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceHostLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pluginv2::CallResourceRequest received;
  if (!received.ParseFromArray(data, static_cast<int>(size))) return -1;
  fuzz::RequireStableConversion(received);

  const auto request = backend::adapters::FromProto(received);
  auto instance = fuzz::KeylessInstance(request.pluginContext);
  if (!instance) return 0;

  std::vector<backend::CallResourceResponse> sent;
  const auto outcome = fuzz::As<backend::CallResourceHandler>(*instance).CallResource(
      request, [&sent](const backend::CallResourceResponse& reply) -> backend::Result<> {
        sent.push_back(reply);
        return {};
      });
  fuzz::Require(outcome.has_value(), "a successful send is CallResource's result");
  fuzz::Require(sent.size() == 1, "exactly one reply");

  // Stated here rather than read from the plugin's table, so that a route added there is met here.
  static const std::set<std::string> kRoutes = {"profile-search", "list-characters", "list-activity-modes",
                                                "clan-search",    "player-clan",     "clan-members"};
  const auto& reply = sent.front();
  if (kRoutes.contains(request.path)) {
    fuzz::Require(reply.status == 500 && reply.body == plugin::kUnexpectedErrorBody,
                  "a route without a key: 500");
  } else {
    fuzz::Require(reply.status == 404 && reply.body == plugin::kResourceNotFoundBody, "an unknown path: 404");
  }
  fuzz::Require(reply.headers.empty(), "fixed replies carry no header");

  const auto back = backend::adapters::FromProto(backend::adapters::ToProto(reply));
  fuzz::Require(back.status == reply.status && back.body == reply.body && back.headers == reply.headers,
                "the reply converts both ways");
  return 0;
}
