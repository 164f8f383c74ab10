#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/environment.h"
#include "backend/result.h"

// The host's OpenTelemetry settings. They are read and checked at start-up so that a
// bad setting fails start-up as the host expects; spans are not exported.
namespace backend::tracing {

enum class Propagator { W3C, Jaeger };

struct Config {
  std::string otlpAddress;  // empty: tracing off
  std::vector<Propagator> propagators;

  bool Enabled() const { return !otlpAddress.empty(); }
};

// "w3c" and "jaeger", comma-separated; blanks around names and empty entries are ignored.
Result<std::vector<Propagator>> ParsePropagation(std::string_view text);

// From GF_INSTANCE_OTLP_ADDRESS and GF_INSTANCE_OTLP_PROPAGATION; a failure reads
// "setup tracer: <reason>".
Result<Config> ConfigFromEnvironment(const environment::Reader& variable);

}  // namespace backend::tracing
