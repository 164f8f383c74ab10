/*
 * Serves the plugin outside the host's control, and holds a host-started process that only names
 * another server's address. ServeStandalone settles the address, blocks the stop signals, starts
 * the services, waits for a signal and then winds down in order. In debug mode it also writes
 * files with the address and process id, and removes them after the server has stopped.
 */
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include "backend/environment.h"
#include "backend/log.h"
#include "backend/services.h"
#include "backend/serving.h"
#include "backend/standalone.h"

namespace backend::serving {
namespace {

namespace fs = std::filesystem;

// Listens on the address given, "host:port" or ":port" (taken as loopback).
std::string ListenAddress(const std::string& address) {
  return address.starts_with(':') ? "127.0.0.1" + address : address;
}

}  // namespace

void PointHostAt(const std::string& address) {
  if (auto written = WriteAll(STDOUT_FILENO, "1|2|tcp|" + address + "|grpc\n"); !written) {
    std::_Exit(1);
  }
  log::Default().Info("pointing the host at a standalone server", {{"address", address}});
  // The host started this process, so it stays up with nothing to serve until a signal ends it.
  for (;;) {
    ::pause();
  }
}

Result<> ServeStandalone(std::string_view pluginId, InstanceFactory factory, bool debug) {
  const auto executableDir = ExecutableDir();
  std::string address;
  fs::path pluginDir;
  if (debug) {
    std::error_code error;
    auto found = standalone::FindPluginDir(executableDir, fs::current_path(error));
    if (!found) {
      return std::unexpected(found.error());
    }
    pluginDir = *found;
    // Port 0 lets the system pick a free port; Start reports it through `port`, and the address is
    // rebuilt from that before the debug files are written.
    address = "127.0.0.1:0";
  } else {
    auto configured = standalone::ServeAddress(pluginId, environment::Process, executableDir);
    if (!configured) {
      return std::unexpected(configured.error());
    }
    address = ListenAddress(*configured);
  }

  // Blocked before the server starts its threads, so only sigwait below sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  PluginServices services(std::move(factory), {.goPluginServices = false});
  int port = 0;
  auto server = services.Start(address, &port);
  if (!server) {
    return Fail("standalone server could not listen on " + address);
  }
  if (debug) {
    address = "127.0.0.1:" + std::to_string(port);
    if (auto written = standalone::WriteDebugFiles(pluginDir, address, ::getpid()); !written) {
      return Wrap("write standalone files", written.error());
    }
  }
  log::Default().Info("standalone server listening", {{"address", address}});

  int received = 0;
  sigwait(&stopSignals, &received);
  // Running calls are cancelled first and given time to end; the deadline of Shutdown then cuts
  // off what is left.
  services.BeginShutdown();
  services.WaitForCalls(kCallsEndLimit);
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server->Wait();
  if (debug) {
    standalone::RemoveDebugFiles(pluginDir);
  }
  // A stop signal that came during the shutdown stayed pending and is delivered here, after the
  // debug files are removed.
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  return {};
}

}  // namespace backend::serving
