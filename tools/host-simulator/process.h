#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/result.h"
#include "tools/host-simulator/requests.h"

namespace hostsim {

// How the plugin process is started: as the host starts it, unless a test says otherwise.
struct LaunchOptions {
  std::vector<std::string> command;  // the executable (looked up in PATH), then its arguments
  PluginIdentity plugin;             // named in every call once connected
  // Set after the inherited environment and before the plugin client's own variables, as the
  // host orders them (the last occurrence of a name wins).
  std::vector<std::pair<std::string, std::string>> environment;
  bool inheritEnvironment = true;
  bool magicCookie = true;  // grafana_plugin_type=datasource
  std::string protocolVersions = "2";
  int minPort = 10000;
  int maxPort = 25000;
  std::filesystem::path workingDirectory;  // empty: the caller's own
  bool passStderr = false;                 // also copy the plugin's stderr to ours as it arrives
};

struct ExitStatus {
  int code = 0;    // with signal 0
  int signal = 0;  // the terminating signal, 0 when the process exited

  bool Clean() const { return signal == 0 && code == 0; }
  std::string Describe() const;
};

// The plugin's process with its stdout and stderr on pipes, read by two threads into
// buffers. The destructor kills a process that is still running.
class PluginProcess {
 public:
  static backend::Result<std::unique_ptr<PluginProcess>> Spawn(const LaunchOptions& options);

  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;
  ~PluginProcess();

  pid_t Pid() const { return pid_; }

  // The first stdout line without its newline; fails when stdout closes first or the
  // timeout passes.
  backend::Result<std::string> ReadFirstLine(std::chrono::milliseconds timeout);

  // Everything read so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits for stdout or stderr to hold `text`, at most `timeout`.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const;
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const;

  // The exit status once the process has ended, waiting at most `timeout`. Once it is
  // known, Stdout() and Stderr() hold everything the process wrote.
  std::optional<ExitStatus> WaitForExit(std::chrono::milliseconds timeout);
  void Signal(int signal) const;

 private:
  struct Output {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::string text;
    bool closed = false;
  };

  PluginProcess(pid_t pid, int stdoutFd, int stderrFd, bool passStderr);
  static void Drain(int fd, Output& output, int copyTo);
  static bool WaitFor(const Output& output, std::string_view text, std::chrono::milliseconds timeout);
  static void WaitForClose(const Output& output, std::chrono::milliseconds timeout);
  static std::string Read(const Output& output);

  pid_t pid_;
  std::optional<ExitStatus> exit_;
  Output stdout_;
  Output stderr_;
  std::thread stdoutReader_;
  std::thread stderrReader_;
};

}  // namespace hostsim
