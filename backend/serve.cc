#include "backend/serve.h"

#include <arpa/inet.h>
#include <grpc/support/log.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

#include "backend/log.h"
#include "backend/services.h"
#include "backend/standalone.h"
#include "backend/stdio_relay.h"
#include "backend/tracing.h"

namespace backend {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCookieKey = "grafana_plugin_type";
constexpr std::string_view kCookieValue = "datasource";
constexpr std::string_view kProtocolVersion = "2";
constexpr int kDefaultMinPort = 10000;
constexpr int kDefaultMaxPort = 25000;
// The host kills the process 2 s after asking it to stop: calls whose contexts have ended get
// 1 s to return, and the server half a second more to close.
constexpr auto kCallsEndLimit = std::chrono::milliseconds(1000);
constexpr auto kShutdownGrace = std::chrono::milliseconds(500);
constexpr auto kHostCheckInterval = std::chrono::milliseconds(500);

std::optional<std::string> Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

struct Flags {
  bool standalone = false;
  bool debug = false;
};

// Go-style switches: "-name", "--name", "-name=true".
Flags ParseFlags(const std::vector<std::string>& args) {
  Flags flags;
  for (std::string_view arg : args) {
    while (arg.starts_with('-')) {
      arg.remove_prefix(1);
    }
    bool on = true;
    if (const auto equals = arg.find('='); equals != std::string_view::npos) {
      on = arg.substr(equals + 1) == "true" || arg.substr(equals + 1) == "1";
      arg = arg.substr(0, equals);
    }
    if (arg == "standalone") {
      flags.standalone = on;
    }
    if (arg == "debug") {
      flags.debug = on;
    }
  }
  return flags;
}

Result<> WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return Fail(std::strerror(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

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

void RelayGrpcLog(gpr_log_func_args* args) {
  const auto level = args->severity == GPR_LOG_SEVERITY_ERROR ? log::Level::Warn : log::Level::Debug;
  log::Default().Log(level, "gRPC runtime", {{"detail", std::string(args->message)}});
}

// The host offers the versions it speaks; version 2 is the only one there is.
void CheckOfferedVersions() {
  const auto offered = Getenv("PLUGIN_PROTOCOL_VERSIONS").value_or("");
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

Result<int> PortVariable(const char* name, int fallback) {
  const auto text = Getenv(name);
  if (!text || text->empty()) {
    return fallback;
  }
  int port = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (error != std::errc() || end != text->data() + text->size() || port < 1 || port > 65535) {
    return Fail(std::string("invalid ") + name + ": \"" + *text + "\"");
  }
  return port;
}

// Cheaper than a failed server start, and quiet: a port someone already holds.
bool PortTaken(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return taken;
}

// Tries the ports of PLUGIN_MIN_PORT..PLUGIN_MAX_PORT in order from a random one, so that
// plugins started together rarely race for the same port.
Result<std::unique_ptr<grpc::Server>> StartInPortRange(PluginServices& services, int* port) {
  auto minPort = PortVariable("PLUGIN_MIN_PORT", kDefaultMinPort);
  if (!minPort) {
    return std::unexpected(minPort.error());
  }
  auto maxPort = PortVariable("PLUGIN_MAX_PORT", kDefaultMaxPort);
  if (!maxPort) {
    return std::unexpected(maxPort.error());
  }
  if (*minPort > *maxPort) {
    return Fail("PLUGIN_MIN_PORT is above PLUGIN_MAX_PORT");
  }

  const int count = *maxPort - *minPort + 1;
  std::random_device seed;
  const int first = std::uniform_int_distribution<int>(0, count - 1)(seed);
  for (int i = 0; i < count; ++i) {
    const int candidate = *minPort + (first + i) % count;
    if (PortTaken(candidate)) {
      continue;
    }
    auto server = services.Start("127.0.0.1:" + std::to_string(candidate), port);
    if (server && *port == candidate) {
      return server;
    }
  }
  return Fail("no free port in " + std::to_string(*minPort) + ".." + std::to_string(*maxPort));
}

// Where /proc is not mounted, the path the host started the executable by (argv[0]), which is
// also what a launcher that runs it through a dynamic loader hands over.
fs::path ExecutableDir() {
  std::error_code error;
  const auto executable = fs::read_symlink("/proc/self/exe", error);
  if (!error) return executable.parent_path();
  const fs::path started = program_invocation_name;
  if (started.has_parent_path()) return fs::absolute(started, error).parent_path();
  return fs::current_path(error);
}

[[noreturn]] void RefuseDirectStart() {
  static constexpr std::string_view kNotice =
      "This program is a Grafana backend plugin and is not meant to be run by hand.\n"
      "Start Grafana instead; it starts its plugins itself.\n";
  [[maybe_unused]] auto ignored = WriteAll(STDERR_FILENO, kNotice);
  std::_Exit(1);
}

// A server started by hand serves this plugin: point the host at it and stay out of the way.
[[noreturn]] void PointHostAt(const std::string& address) {
  if (auto written = WriteAll(STDOUT_FILENO, "1|2|tcp|" + address + "|grpc\n"); !written) {
    std::_Exit(1);
  }
  log::Default().Info("pointing the host at a standalone server", {{"address", address}});
  for (;;) {
    ::pause();
  }
}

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
  int port = 0;
  auto server = StartInPortRange(services, &port);
  if (!server) {
    return Wrap("start gRPC server", server.error());
  }

  const std::string handshake = "1|2|tcp|127.0.0.1:" + std::to_string(port) + "|grpc|\n";
  if (auto written = WriteAll(hostStdout, handshake); !written)
    return Wrap("write handshake", written.error());
  log::Default().Debug("serving", {{"port", std::int64_t{port}}});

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
  (*server)->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  (*server)->Wait();
  std::fflush(stdout);
  (*relay)->Stop();
  // The process ends right after this. Destroying the server would run gRPC's library
  // shutdown, which can wait seconds for executor threads parked in epoll after a large
  // call, past the host's two-second limit; so it is parked where exit leaves it be.
  static grpc::Server* stopped = nullptr;
  stopped = server->release();
  return {};
}

// Listens on the address given, "host:port" or ":port" (taken as loopback).
std::string ListenAddress(const std::string& address) {
  return address.starts_with(':') ? "127.0.0.1" + address : address;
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
    address = "127.0.0.1:0";
  } else {
    auto configured = standalone::ServeAddress(pluginId, Getenv, executableDir);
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
  services.BeginShutdown();
  services.WaitForCalls(kCallsEndLimit);
  server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
  server->Wait();
  if (debug) {
    standalone::RemoveDebugFiles(pluginDir);
  }
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  return {};
}

}  // namespace

Result<> Manage(std::string_view pluginId, InstanceFactory factory, const ManageOpts& opts) {
  // A host that went away shows as EPIPE on standard error, which the logger handles.
  ::signal(SIGPIPE, SIG_IGN);
  gpr_set_log_function(RelayGrpcLog);

  const auto flags = ParseFlags(opts.args);
  const bool standalone = flags.standalone || flags.debug;
  if (!standalone && Getenv(kCookieKey) != kCookieValue) {
    RefuseDirectStart();
  }

  auto tracingConfig = tracing::ConfigFromEnvironment(Getenv);
  if (!tracingConfig) {
    return std::unexpected(tracingConfig.error());
  }
  if (tracingConfig->Enabled()) {
    log::Default().Debug("tracing configured, spans are not exported",
                         {{"address", tracingConfig->otlpAddress}});
  }

  if (standalone) {
    return ServeStandalone(pluginId, std::move(factory), flags.debug);
  }

  auto locator = standalone::LocatorAddress(pluginId, Getenv, ExecutableDir());
  if (!locator) {
    return std::unexpected(locator.error());
  }
  if (*locator) {
    PointHostAt(**locator);
  }
  return ServeManaged(std::move(factory));
}

}  // namespace backend
