#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/environment.h"
#include "backend/result.h"

// Serving outside the host, for debugging: the plugin is started by hand ("-standalone",
// or "-debug" to pick a port and record it), and an executable that the host starts
// later only points the host at that address.
namespace backend::standalone {

inline constexpr std::string_view kAddressFile = "standalone.txt";
inline constexpr std::string_view kPidFile = "pid.txt";

// "GF_PLUGIN_GRPC_ADDRESS_" and the plugin ID upper-cased, "-" turned into "_".
std::string AddressVariable(std::string_view pluginId);

// The address to serve on with "-standalone": the variable, else the address file in
// `executableDir`.
Result<std::string> ServeAddress(std::string_view pluginId, const environment::Reader& variable,
                                 const std::filesystem::path& executableDir);

// The directory of plugin.json, looked for beside the executable, then in the working
// directory and its "dist", then beside a "pkg" working directory.
Result<std::filesystem::path> FindPluginDir(const std::filesystem::path& executableDir,
                                            const std::filesystem::path& workingDir);

// Records where a "-debug" server listens, for the executable that the host starts.
Result<> WriteDebugFiles(const std::filesystem::path& pluginDir, std::string_view address, int pid);
void RemoveDebugFiles(const std::filesystem::path& pluginDir);

// When a standalone server is known and its process (if recorded) is alive, the address
// that a host-started executable points the host at; none means serve normally.
Result<std::optional<std::string>> LocatorAddress(std::string_view pluginId,
                                                  const environment::Reader& variable,
                                                  const std::filesystem::path& executableDir);

}  // namespace backend::standalone
