// CheckHealthRequest from raw bytes, through the adapters to a keyless data source: always
// "ERROR" with "API key not configured", and the result survives the trip to the wire.
#include <cstddef>
#include <cstdint>

#include "fuzz/host_requests.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::SilenceHostLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pluginv2::CheckHealthRequest received;
  if (!received.ParseFromArray(data, static_cast<int>(size))) return -1;
  fuzz::RequireStableConversion(received);

  const auto request = backend::adapters::FromProto(received);
  auto instance = fuzz::KeylessInstance(request.pluginContext);
  if (!instance) return 0;
  const auto result = fuzz::As<backend::CheckHealthHandler>(*instance).CheckHealth(request);
  fuzz::Require(result.has_value(), "CheckHealth never fails");
  fuzz::Require(result->status == backend::HealthStatus::Error && result->message == "API key not configured",
                "a keyless data source reports the missing key");

  const auto back = backend::adapters::FromProto(backend::adapters::ToProto(*result));
  fuzz::Require(back.status == result->status && back.message == result->message &&
                    back.jsonDetails == result->jsonDetails,
                "the health result converts both ways");
  return 0;
}
