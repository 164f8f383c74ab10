#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "backend/handlers.h"
#include "backend/instance_manager.h"
#include "backend/stdio_relay.h"

// The plugin's gRPC services: the application API (data, diagnostics, resource), which
// reaches instances through the instance manager, and go-plugin's own services.
namespace backend {

inline constexpr int kMaxReceiveMessageBytes = 16 * 1024 * 1024;

struct ServiceOptions {
  // Also offer go-plugin's controller, stdio and broker services (managed serving).
  bool goPluginServices = true;
  // Where standard output goes while served; none keeps the stdio stream silent.
  OutputRelay* relay = nullptr;
  // Called from the controller's Shutdown call; the caller stops the server elsewhere.
  std::function<void()> onShutdown;
};

class PluginServices {
 public:
  PluginServices(InstanceFactory factory, ServiceOptions options);
  PluginServices(const PluginServices&) = delete;
  PluginServices& operator=(const PluginServices&) = delete;
  ~PluginServices();

  // Binds `address` (loopback, port 0 for any) and serves; none when binding fails.
  // `selectedPort` receives the bound port.
  std::unique_ptr<grpc::Server> Start(const std::string& address, int* selectedPort);

  // Ends the context of every call, running or still to come, and lets long-lived streams
  // (stdio) end, before the server is shut down.
  void BeginShutdown();
  // Waits at most `limit` for the data, health and resource calls to end; true when they have.
  bool WaitForCalls(std::chrono::steady_clock::duration limit);
  std::size_t RunningCalls() const;

 private:
  struct Services;
  std::unique_ptr<Services> services_;
};

}  // namespace backend
