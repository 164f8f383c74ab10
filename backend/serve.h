#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/handlers.h"
#include "backend/result.h"

namespace backend {

struct ManageOpts {
  // The process's command-line arguments after the program name ("-standalone", "-debug").
  std::vector<std::string> args;
};

// Serves the plugin under the host until the host ends it: the handshake, the gRPC
// services, one instance per data source. Returns an error only when start-up fails.
Result<> Manage(std::string_view pluginId, InstanceFactory factory, const ManageOpts& opts = {});

}  // namespace backend
