/*
 * Checks how the two OTLP variables become a Config, using a map in place of the environment.
 * Propagators keep the order in which they are written, one unknown name fails the whole
 * configuration, and the address alone decides whether tracing is enabled.
 */
#include "backend/tracing.h"

#include <gtest/gtest.h>

#include <map>

namespace backend::tracing {
namespace {

// The map moves into the returned reader, which therefore owns its data and may outlive the
// argument. An absent name gives nullopt, unlike a name set to "".
environment::Reader FakeEnvironment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

TEST(TracingConfig, AcceptsKnownPropagatorsIgnoringBlanksAndEmptyEntries) {
  using P = Propagator;
  // ",w3c,,jaeger," splits into five entries, three of them empty, which leaves two propagators.
  const struct {
    std::string text;
    std::vector<Propagator> expected;
  } cases[] = {
      {"", {}},
      {"w3c", {P::W3C}},
      {" jaeger , w3c ", {P::Jaeger, P::W3C}},
      {",w3c,,jaeger,", {P::W3C, P::Jaeger}},
  };
  for (const auto& c : cases) {
    auto config = ConfigFromEnvironment(FakeEnvironment({{"GF_INSTANCE_OTLP_PROPAGATION", c.text}}));
    ASSERT_TRUE(config) << c.text << ": " << config.error().message;
    EXPECT_EQ(config->propagators, c.expected) << c.text;
  }
}

TEST(TracingConfig, UnsupportedPropagatorFailsStartUp) {
  // The message quotes the first bad name with its blanks trimmed, so " b3 " is reported as "b3".
  // Names are case-sensitive.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"x", R"(setup tracer: unsupported OpenTelemetry propagator: "x")"},
      {"w3c, b3 ,jaeger", R"(setup tracer: unsupported OpenTelemetry propagator: "b3")"},
      {"W3C", R"(setup tracer: unsupported OpenTelemetry propagator: "W3C")"},
  };
  for (const auto& c : cases) {
    auto config = ConfigFromEnvironment(FakeEnvironment(
        {{"GF_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"}, {"GF_INSTANCE_OTLP_PROPAGATION", c.text}}));
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().message, c.message);
  }
}

TEST(TracingConfig, TheAddressSwitchesTracingOn) {
  EXPECT_FALSE(ConfigFromEnvironment(FakeEnvironment({})).value().Enabled());
  const auto on =
      ConfigFromEnvironment(FakeEnvironment({{"GF_INSTANCE_OTLP_ADDRESS", "127.0.0.1:4317"}})).value();
  EXPECT_TRUE(on.Enabled());
  EXPECT_EQ(on.otlpAddress, "127.0.0.1:4317");
}

}  // namespace
}  // namespace backend::tracing
