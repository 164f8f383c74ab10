/*
 * Runs a plugin through its life as the host would: start, handshake, connection, shutdown. Launch
 * is Spawn followed by Connect, and callers who need the process before the handshake can take the
 * two steps themselves. Stop asks for a shutdown if there is a connection, then waits, and kills
 * as a last resort.
 */
#include "tools/host-simulator/simulator.h"

#include <csignal>

namespace hostsim {

backend::Result<std::unique_ptr<HostSimulator>> HostSimulator::Launch(
    const LaunchOptions& options, std::chrono::milliseconds handshakeTimeout) {
  auto simulator = Spawn(options);
  if (!simulator) return simulator;
  if (auto connected = (*simulator)->Connect(handshakeTimeout); !connected) {
    // Returning here destroys the simulator, and with it the PluginProcess, which kills the child.
    return std::unexpected(connected.error());
  }
  return simulator;
}

backend::Result<std::unique_ptr<HostSimulator>> HostSimulator::Spawn(const LaunchOptions& options) {
  auto process = PluginProcess::Spawn(options);
  if (!process) return std::unexpected(process.error());
  return std::unique_ptr<HostSimulator>(new HostSimulator(std::move(*process), options.plugin));
}

backend::Result<> HostSimulator::Connect(std::chrono::milliseconds handshakeTimeout) {
  auto line = process_->ReadFirstLine(handshakeTimeout);
  if (!line) return std::unexpected(line.error());
  auto handshake = ParseHandshake(*line);
  if (!handshake) return backend::Wrap("bad handshake \"" + *line + "\"", handshake.error());
  auto connection = HostConnection::Dial(*handshake, plugin_);
  if (!connection) return std::unexpected(connection.error());
  (*connection)->OpenHostStreams();
  // Stored only once dialing has worked, so after a failed first Connect, Stop finds no connection
  // and goes straight to waiting.
  handshake_ = std::move(*handshake);
  connection_ = std::move(*connection);
  return {};
}

StopReport HostSimulator::Stop(std::chrono::milliseconds killAfter) {
  StopReport report;
  const auto started = std::chrono::steady_clock::now();
  if (connection_) {
    connection_->CloseBroker();
    auto shutdown = connection_->Shutdown();
    // A failed call is only recorded; the process may still exit, so the wait goes ahead.
    if (!shutdown) report.shutdownError = shutdown.error().Describe();
    connection_->CloseHostStreams();
  }
  auto exit = process_->WaitForExit(killAfter);
  if (!exit) {
    report.killed = true;
    process_->Signal(SIGKILL);
    exit = process_->WaitForExit(std::chrono::seconds(10));
  }
  report.took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // If even the kill yields no status in time, the signal that was sent is reported.
  report.exit = exit.value_or(ExitStatus{.signal = SIGKILL});
  return report;
}

}  // namespace hostsim
