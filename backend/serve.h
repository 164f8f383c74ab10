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
// services, one instance per data source. Returns an error only when start-up fails;
// the entry then logs it and exits with status 1. Started without the host's handshake
// cookie (by hand, say), it writes a notice to standard error and ends the process
// with status 1 itself, as every plugin of the host does.
Result<> Manage(std::string_view pluginId, InstanceFactory factory, const ManageOpts& opts = {});

}  // namespace backend
