#pragma once
// The plugin executable started as the host starts it. The test target defines
// QELMIRA_PLUGIN_PATH as the executable's path.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/host-simulator/simulator.h"

namespace testsupport {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Spawned and connected, with `environment` as the variables the host passes on, after ours
// unless `inherit` is false (then those and the host's own alone, as Grafana 12.4 passes them).
// Without a GF_PLUGIN_CACHE_DIR of the test's own the store on disk is off, so that no test
// answers from what another left in the shared default folder.
inline backend::Result<std::unique_ptr<hostsim::HostSimulator>> LaunchPlugin(Environment environment,
                                                                             bool inherit = true) {
  if (std::ranges::none_of(environment,
                           [](const auto& variable) { return variable.first == "GF_PLUGIN_CACHE_DIR"; })) {
    environment.emplace_back("GF_PLUGIN_CACHE_DIR", "off");
  }
  hostsim::LaunchOptions options;
  options.command = {QELMIRA_PLUGIN_PATH};
  options.plugin.id = "tarrowin-qelmira-datasource";
  options.environment = std::move(environment);
  options.inheritEnvironment = inherit;
  return hostsim::HostSimulator::Launch(options);
}

// A fixture holding one plugin: LaunchWith starts it; TearDown stops it and expects a clean exit,
// unless the test stopped it itself (and set stopped_).
class PluginHostTest : public ::testing::Test {
 protected:
  void LaunchWith(Environment environment, bool inherit = true) {
    auto launched = LaunchPlugin(std::move(environment), inherit);
    ASSERT_TRUE(launched.has_value()) << launched.error().message;
    host_ = std::move(*launched);
  }

  void TearDown() override {
    if (!host_ || stopped_) return;
    const auto stop = host_->Stop();
    EXPECT_TRUE(stop.exit.Clean()) << stop.exit.Describe();
  }

  std::unique_ptr<hostsim::HostSimulator> host_;
  bool stopped_ = false;
};

}  // namespace testsupport
