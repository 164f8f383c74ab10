#include <grpc/support/log.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>

#include "backend/environment.h"
#include "backend/log.h"
#include "backend/ports.h"
#include "backend/services.h"
#include "backend/serving.h"
#include "backend/stdio_relay.h"

namespace backend::serving {
namespace {

constexpr std::string_view kProtocolVersion = "2";
constexpr auto kHostCheckInterval = std::chrono::milliseconds(500);

class ShutdownSignal {
 public:
  void Request() {
    const std::scoped_lock lock(mutex_);
    requested_ = true;
    changed_.notify_all();
  }

  // True once a stop was asked for.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return requested_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool requested_ = false;
};

// The host drains our standard output for as long as it runs; once the pipe has no
// reader the host is gone and nobody will ever ask us to stop.
bool HostGone(int stdoutFd) {
  pollfd watched{.fd = stdoutFd, .events = 0, .revents = 0};
  return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLERR | POLLHUP)) != 0;
}

// The host offers the versions it speaks; version 2 is the only one there is.
void CheckOfferedVersions() {
  const auto offered = environment::Process("PLUGIN_PROTOCOL_VERSIONS").value_or("");
  std::string_view rest = offered;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (rest.substr(0, comma) == kProtocolVersion) {
      return;
    }
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  log::Default().Warn("host does not offer plugin protocol version 2", {{"offered", offered}});
}

}  // namespace

Result<> ServeManaged(InstanceFactory factory) {
  ::signal(SIGINT, SIG_IGN);
  CheckOfferedVersions();

  // Standard output goes to the relay from here on; the host's pipe stays reachable
  // beside it, so the handshake is the first thing the host reads there.
  auto relay = OutputRelay::Start(STDOUT_FILENO);
  if (!relay) {
    return Wrap("relay standard output", relay.error());
  }
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  const int hostStdout = (*relay)->OriginalFd();

  ShutdownSignal shutdown;
  PluginServices services(
      std::move(factory),
      {.goPluginServices = true, .relay = relay->get(), .onShutdown = [&shutdown] { shutdown.Request(); }});
  auto range = ports::RangeFromEnvironment(environment::Process);
  if (!range) {
    return Wrap("start gRPC server", range.error());
  }
  std::unique_ptr<grpc::Server> server;
  auto port = ports::Choose(*range, [&](int candidate) {
    int bound = 0;
    auto started = services.Start("127.0.0.1:" + std::to_string(candidate), &bound);
    if (!started || bound != candidate) {
      return false;
    }
    server = std::move(started);
    return true;
  });
  if (!port) {
    return Wrap("start gRPC server", port.error());
  }

  const std::string handshake = "1|2|tcp|127.0.0.1:" + std::to_string(*port) + "|grpc|\n";
  if (auto written = WriteAll(hostStdout, handshake); !written)
    return Wrap("write handshake", written.error());
  log::Default().Debug("serving", {{"port", std::int64_t{*port}}});

  while (!shutdown.WaitFor(kHostCheckInterval)) {
    if (HostGone(hostStdout)) {
      break;
    }
  }

  services.BeginShutdown();
  if (!services.WaitForCalls(kCallsEndLimit)) {
    // The server would wait for these before it lets the process go, past the host's limit,
    // and the host would kill the process; leave with the status of a clean stop instead.
    log::Default().Warn("calls still running at exit",
                        {{"calls", static_cast<std::int64_t>(services.RunningCalls())}});
    std::fflush(stdout);
    (*relay)->Stop();
    std::_Exit(0);
  }
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server->Wait();
  std::fflush(stdout);
  (*relay)->Stop();
  // The process ends right after this. Destroying the server would run gRPC's library
  // shutdown, which can wait seconds for executor threads parked in epoll after a large
  // call, past the host's two-second limit; so it is parked where exit leaves it be.
  static grpc::Server* stopped = nullptr;
  stopped = server.release();
  return {};
}

}  // namespace backend::serving
