/*
 * Starts the plugin process and picks how it serves. Manage sets the process-wide signal and gRPC
 * log handling, reads the switches, and then serves standalone, points the host at another
 * address, or serves under the host itself. The cookie check comes before tracing and serving are
 * set up, so a start by hand ends early. WriteAll and ExecutableDir are helpers that the serving
 * code uses too.
 */
#include "backend/serve.h"

#include <grpc/support/log.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "backend/environment.h"
#include "backend/log.h"
#include "backend/serving.h"
#include "backend/standalone.h"
#include "backend/tracing.h"

namespace backend {
namespace serving {

Result<> WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    // A signal that arrives before a byte is written gives EINTR, and the same text is tried
    // again.
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written < 0) {
      return Fail(std::strerror(errno));
    }
    // write may take only part of the text: of 10 bytes with 4 written, the last 6 go round again.
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::filesystem::path ExecutableDir() {
  std::error_code error;
  namespace fs = std::filesystem;
  const auto executable = fs::read_symlink("/proc/self/exe", error);
  // If the link cannot be read, the name the program was started by gives the directory when it
  // has one in it, and the current directory is the last resort.
  if (!error) return executable.parent_path();
  const fs::path started = program_invocation_name;
  if (started.has_parent_path()) return fs::absolute(started, error).parent_path();
  return fs::current_path(error);
}

}  // namespace serving

namespace {

constexpr const char* kCookieKey = "grafana_plugin_type";
constexpr std::string_view kCookieValue = "datasource";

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
      // "-debug=1" turns the switch on and "-debug=yes" turns it off; of repeated switches the
      // last one wins.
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

void RelayGrpcLog(gpr_log_func_args* args) {
  const auto level = args->severity == GPR_LOG_SEVERITY_ERROR ? log::Level::Warn : log::Level::Debug;
  log::Default().Log(level, "gRPC runtime", {{"detail", std::string(args->message)}});
}

[[noreturn]] void RefuseDirectStart() {
  static constexpr std::string_view kNotice =
      "This program is a Grafana backend plugin and is not meant to be run by hand.\n"
      "Start Grafana instead; it starts its plugins itself.\n";
  [[maybe_unused]] auto ignored = serving::WriteAll(STDERR_FILENO, kNotice);
  std::_Exit(1);
}

}  // namespace

Result<> Manage(std::string_view pluginId, InstanceFactory factory, const ManageOpts& opts) {
  // A host that went away shows as EPIPE on standard error, which the logger handles.
  ::signal(SIGPIPE, SIG_IGN);
  gpr_set_log_function(RelayGrpcLog);

  const auto flags = ParseFlags(opts.args);
  // Debug alone is enough to serve standalone, and either switch makes the cookie unnecessary.
  const bool standalone = flags.standalone || flags.debug;
  if (!standalone && environment::Process(kCookieKey) != kCookieValue) {
    RefuseDirectStart();
  }

  auto tracingConfig = tracing::ConfigFromEnvironment(environment::Process);
  if (!tracingConfig) {
    return std::unexpected(tracingConfig.error());
  }
  if (tracingConfig->Enabled()) {
    log::Default().Debug("tracing configured, spans are not exported",
                         {{"address", tracingConfig->otlpAddress}});
  }

  if (standalone) {
    return serving::ServeStandalone(pluginId, std::move(factory), flags.debug);
  }

  auto locator = standalone::LocatorAddress(pluginId, environment::Process, serving::ExecutableDir());
  if (!locator) {
    return std::unexpected(locator.error());
  }
  // PointHostAt does not return, so ServeManaged runs only when no address was found.
  if (*locator) {
    serving::PointHostAt(**locator);
  }
  return serving::ServeManaged(std::move(factory));
}

}  // namespace backend
