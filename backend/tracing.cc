/*
 * Builds the Config from two variables: the address is taken as it stands, while the propagation
 * list is split at its commas and matched name by name, and its failure gains the "setup tracer"
 * prefix.
 */
#include "backend/tracing.h"

namespace backend::tracing {
namespace {

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text of blanks alone must end here, since substr throws when its start is npos.
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

Result<std::vector<Propagator>> ParsePropagation(std::string_view text) {
  std::vector<Propagator> propagators;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma, substr takes all that is left, so the last entry is checked like the others
    // before the loop ends.
    const auto name = Trim(text.substr(0, comma));
    if (name == "w3c") {
      propagators.push_back(Propagator::W3C);
    } else if (name == "jaeger") {
      propagators.push_back(Propagator::Jaeger);
    } else if (!name.empty()) {
      return Fail("unsupported OpenTelemetry propagator: \"" + std::string(name) + "\"");
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  return propagators;
}

Result<Config> ConfigFromEnvironment(const environment::Reader& variable) {
  Config config{.otlpAddress = variable("GF_INSTANCE_OTLP_ADDRESS").value_or("")};
  auto propagators = ParsePropagation(variable("GF_INSTANCE_OTLP_PROPAGATION").value_or(""));
  if (!propagators) {
    return Wrap("setup tracer", propagators.error());
  }
  config.propagators = std::move(*propagators);
  return config;
}

}  // namespace backend::tracing
