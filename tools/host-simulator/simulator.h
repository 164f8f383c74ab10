#pragma once

#include <chrono>
#include <memory>

#include "backend/result.h"
#include "tools/host-simulator/connection.h"
#include "tools/host-simulator/handshake.h"
#include "tools/host-simulator/process.h"

namespace hostsim {

// The host's patience: the go-plugin default for the handshake line, and how long the
// host waits after Shutdown before it kills the process.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{60000};
inline constexpr std::chrono::milliseconds kHostExitLimit{2000};

struct StopReport {
  ExitStatus exit;
  std::chrono::milliseconds took{};  // from the Shutdown call to the process's end
  bool killed = false;               // it outlived the wait and got SIGKILL
  std::string shutdownError;         // the Shutdown call's failure, if any (the host ignores it)
};

// A plugin started and connected as the host does it: spawned, handshake read and checked,
// dialled, broker and stdio streams open.
class HostSimulator {
 public:
  // Spawn, then Connect.
  static backend::Result<std::unique_ptr<HostSimulator>> Launch(
      const LaunchOptions& options, std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout);

  static backend::Result<std::unique_ptr<HostSimulator>> Spawn(const LaunchOptions& options);
  // Reads and checks the handshake line, dials and opens the host's streams. On failure the
  // process stays, for its output and exit status.
  backend::Result<> Connect(std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout);

  PluginProcess& Process() { return *process_; }
  HostConnection& Connection() { return *connection_; }  // once connected
  bool Connected() const { return connection_ != nullptr; }
  const Handshake& Announced() const { return handshake_; }

  // The host's stop: broker stream closed, Shutdown called, the stdio stream closed (when
  // connected); then waits
  // up to `killAfter` for the process and kills it if it is still there.
  StopReport Stop(std::chrono::milliseconds killAfter = std::chrono::seconds(5));

 private:
  HostSimulator(std::unique_ptr<PluginProcess> process, PluginIdentity plugin)
      : process_(std::move(process)), plugin_(std::move(plugin)) {}

  std::unique_ptr<PluginProcess> process_;
  PluginIdentity plugin_;
  Handshake handshake_;
  std::unique_ptr<HostConnection> connection_;
};

}  // namespace hostsim
