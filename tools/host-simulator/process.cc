/*
 * Starts a plugin as a child process and captures what it prints. Spawn makes one pipe per output
 * stream, builds the environment and argument arrays, and hands the read ends to a PluginProcess,
 * whose two threads run Drain until end of file. Drain fills an Output under its mutex and signals
 * its condition variable, and the waiting calls sleep on that same pair. WaitForExit reaps the
 * child and stores the status in exit_, which Signal and the destructor consult before they use
 * the pid.
 */
#include "tools/host-simulator/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>

namespace hostsim {
namespace {

// Beyond this a stream's buffer stops growing; the pipe is still drained.
constexpr std::size_t kMaxCaptureBytes = 64U << 20U;
// Spent on each stream in turn, so WaitForExit can return up to 4 s after it has reaped the
// process.
constexpr std::chrono::milliseconds kOutputSettleTime{2000};

std::string ErrnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// "NAME=value" entries, the last one of each name kept, in first-seen order.
class Environment {
 public:
  void Set(const std::string& name, const std::string& value) {
    // The index stored for a new name is the size before the push, which is where the entry lands.
    // A second Set of A after A=1, B=2 rewrites slot 0 and leaves B at slot 1.
    const auto [at, inserted] = index_.try_emplace(name, entries_.size());
    if (inserted) {
      entries_.push_back(name + "=" + value);
    } else {
      entries_[at->second] = name + "=" + value;
    }
  }
  void SetEntry(std::string_view entry) {
    const auto equals = entry.find('=');
    // Splits at the first equals sign, so "A=b=c" sets A to "b=c". An entry without one is
    // dropped.
    if (equals == std::string_view::npos) return;
    Set(std::string(entry.substr(0, equals)), std::string(entry.substr(equals + 1)));
  }
  // The pointers lead into entries_, so the object must outlive their use and no Set may follow.
  // The closing null marks the end of the array for the spawn call.
  std::vector<char*> Pointers() {
    std::vector<char*> pointers;
    pointers.reserve(entries_.size() + 1);
    for (auto& entry : entries_) pointers.push_back(entry.data());
    pointers.push_back(nullptr);
    return pointers;
  }

 private:
  std::vector<std::string> entries_;
  std::map<std::string, std::size_t> index_;
};

constexpr std::string_view kCookieName = "grafana_plugin_type";

Environment BuildEnvironment(const LaunchOptions& options) {
  Environment environment;
  if (options.inheritEnvironment) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      // Without the cookie the plugin must not find one left over in our own environment.
      if (!options.magicCookie && text.starts_with(std::string(kCookieName) + "=")) continue;
      environment.SetEntry(text);
    }
  }
  // Order decides who wins: these replace inherited values, and the variables set below replace
  // these in turn.
  for (const auto& [name, value] : options.environment) environment.Set(name, value);
  if (options.magicCookie) environment.Set(std::string(kCookieName), "datasource");
  environment.Set("PLUGIN_PROTOCOL_VERSIONS", options.protocolVersions);
  environment.Set("PLUGIN_MIN_PORT", std::to_string(options.minPort));
  environment.Set("PLUGIN_MAX_PORT", std::to_string(options.maxPort));
  return environment;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

backend::Result<Pipe> MakePipe() {
  std::array<int, 2> fds{};
  // Close-on-exec keeps the original descriptors out of started programs. The child gets its ends
  // through dup2, whose copies do not carry the flag.
  if (pipe2(fds.data(), O_CLOEXEC) != 0) return backend::Fail(ErrnoText("pipe"));
  return Pipe{.read = fds[0], .write = fds[1]};
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (signal != 0) return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  return "exited with status " + std::to_string(code);
}

backend::Result<std::unique_ptr<PluginProcess>> PluginProcess::Spawn(const LaunchOptions& options) {
  // argv[0] names the program below, so there has to be at least one element.
  if (options.command.empty()) return backend::Fail("no plugin command given");
  auto out = MakePipe();
  if (!out) return std::unexpected(out.error());
  auto err = MakePipe();
  if (!err) {
    close(out->read);
    close(out->write);
    return std::unexpected(err.error());
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out->write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err->write, STDERR_FILENO);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }

  auto environment = BuildEnvironment(options);
  auto envp = environment.Pointers();
  // The spawn call takes pointers to mutable characters, hence a copy of the const command. It
  // must stay alive and unchanged until the call returns.
  std::vector<std::string> argvStorage = options.command;
  std::vector<char*> argv;
  argv.reserve(argvStorage.size() + 1);
  for (auto& arg : argvStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // The error comes back as the return value, not through errno, which is why the message below
  // uses strerror(spawned).
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copies of the write ends must go whether or not the start worked. While one stayed open,
  // read would never report end of file and the reader threads could not finish.
  close(out->write);
  close(err->write);
  if (spawned != 0) {
    close(out->read);
    close(err->read);
    return backend::Fail("cannot start " + options.command[0] + ": " + std::strerror(spawned));
  }
  return std::unique_ptr<PluginProcess>(new PluginProcess(pid, out->read, err->read, options.passStderr));
}

// The buffers are declared before the threads in the class, so they exist by the time a thread
// first touches them. Each thread owns its descriptor, which Drain closes.
PluginProcess::PluginProcess(pid_t pid, int stdoutFd, int stderrFd, bool passStderr)
    : pid_(pid),
      stdoutReader_([this, stdoutFd] { Drain(stdoutFd, stdout_, -1); }),
      stderrReader_(
          [this, stderrFd, passStderr] { Drain(stderrFd, stderr_, passStderr ? STDERR_FILENO : -1); }) {}

PluginProcess::~PluginProcess() {
  if (!exit_) {
    Signal(SIGKILL);
    // Reaps the killed child, so that it does not stay behind as a zombie.
    WaitForExit(std::chrono::seconds(10));
  }
  // The pipes close when the process (and whatever it started) is gone.
  stdoutReader_.join();
  // Both threads write into members of this object, and destroying a std::thread that is still
  // joinable ends the program.
  stderrReader_.join();
}

void PluginProcess::Drain(int fd, Output& output, int copyTo) {
  std::array<char, 4096> buffer{};
  while (true) {
    const ssize_t got = read(fd, buffer.data(), buffer.size());
    // An interrupted read is retried; end of file and any other error both end the loop.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (copyTo >= 0) {
      // Done before the lock is taken, so a slow stderr of ours does not hold up callers reading
      // the buffer. The chunk is buffered even if this write fails.
      [[maybe_unused]] const auto ignored = write(copyTo, buffer.data(), static_cast<std::size_t>(got));
    }
    const std::lock_guard lock(output.mutex);
    // The size is tested before the append, so the last chunk may carry the text up to 4095 bytes
    // past the limit. Reading goes on afterwards because a full pipe would block the plugin.
    if (output.text.size() < kMaxCaptureBytes)
      output.text.append(buffer.data(), static_cast<std::size_t>(got));
    output.changed.notify_all();
  }
  close(fd);
  const std::lock_guard lock(output.mutex);
  // Set under the mutex, so a waiter cannot test the flag, miss the change and then sleep through
  // the notification.
  output.closed = true;
  output.changed.notify_all();
}

backend::Result<std::string> PluginProcess::ReadFirstLine(std::chrono::milliseconds timeout) {
  std::unique_lock lock(stdout_.mutex);
  const bool settled = stdout_.changed.wait_for(
      lock, timeout, [&] { return stdout_.closed || stdout_.text.find('\n') != std::string::npos; });
  // Looked for before the failures, so a complete line counts even if the stream has closed since.
  // Text that ends without a newline does not count as a line. Nothing is consumed, and a second
  // call gives the same line.
  const auto newline = stdout_.text.find('\n');
  if (newline != std::string::npos) return stdout_.text.substr(0, newline);
  if (!settled) return backend::Fail("timed out waiting for the plugin's handshake line");
  return backend::Fail("plugin exited before we could connect");
}

std::string PluginProcess::Read(const Output& output) {
  const std::lock_guard lock(output.mutex);
  return output.text;
}

std::string PluginProcess::Stdout() const { return Read(stdout_); }
std::string PluginProcess::Stderr() const { return Read(stderr_); }

void PluginProcess::WaitForClose(const Output& output, std::chrono::milliseconds timeout) {
  std::unique_lock lock(output.mutex);
  output.changed.wait_for(lock, timeout, [&] { return output.closed; });
}

bool PluginProcess::WaitFor(const Output& output, std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(output.mutex);
  return output.changed.wait_for(lock, timeout, [&] {
    // The wait also ends when the stream closes, so the text is searched once more to tell a match
    // from a close.
    return output.text.find(text) != std::string::npos || output.closed;
  }) && output.text.find(text) != std::string::npos;
}

bool PluginProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitFor(stdout_, text, timeout);
}

bool PluginProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitFor(stderr_, text, timeout);
}

std::optional<ExitStatus> PluginProcess::WaitForExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (exit_) return exit_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // The member not named stays 0: exit(3) gives code 3 and signal 0, a SIGKILL gives code 0
      // and signal 9.
      exit_ = WIFSIGNALED(status) ? ExitStatus{.signal = WTERMSIG(status)}
                                  : ExitStatus{.code = WEXITSTATUS(status)};
      // What the process wrote is still on its way through the pipes; let the readers take
      // it all (bounded: something it started may hold the pipes open).
      WaitForClose(stdout_, kOutputSettleTime);
      WaitForClose(stderr_, kOutputSettleTime);
      return exit_;
    }
    // Zero means still running, and an interrupted call is simply tried again. The deadline is
    // tested after waitpid, so a zero timeout still polls once.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void PluginProcess::Signal(int signal) const {
  // After the reaping the system may give the pid to another process, so nothing is sent once
  // exit_ is set.
  if (!exit_) kill(pid_, signal);
}

}  // namespace hostsim
