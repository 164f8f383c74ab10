#pragma once

// The serving paths of Manage (serve.cc), one file each: under the host (serve_managed.cc) and
// started by hand (serve_standalone.cc). Internal to the host layer.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/handlers.h"
#include "backend/result.h"

namespace backend::serving {

// The host kills the process 2 s after asking it to stop: calls whose contexts have ended get
// 1 s to return, and the server half a second more to close.
inline constexpr auto kCallsEndLimit = std::chrono::milliseconds(1000);
inline constexpr auto kShutdownGrace = std::chrono::milliseconds(500);

// Writes all of `text`, resuming after interrupted writes.
Result<> WriteAll(int fd, std::string_view text);

// Where /proc is not mounted, the path the host started the executable by (argv[0]), which is
// also what a launcher that runs it through a dynamic loader hands over.
std::filesystem::path ExecutableDir();

// Under the host: the handshake on standard output, the gRPC services on a port of the host's
// range, until the host asks us to stop or goes away.
Result<> ServeManaged(InstanceFactory factory);

// Started by hand ("-standalone", or "-debug" to pick a port and record it) until SIGINT or
// SIGTERM.
Result<> ServeStandalone(std::string_view pluginId, InstanceFactory factory, bool debug);

// A server started by hand serves this plugin: point the host at it and stay out of the way.
[[noreturn]] void PointHostAt(const std::string& address);

}  // namespace backend::serving
