/*
 * Settles the address by which a hand-started plugin server is known, and keeps the two small
 * files that record it. KnownAddress puts the environment before the address file; ServeAddress
 * turns an empty answer into an error, while LocatorAddress turns it into none and otherwise goes
 * on to check the recorded process. What two processes share here lies on disk: WriteDebugFiles
 * leaves it in the plugin directory, and LocatorAddress reads it beside the executable.
 */
#include "backend/standalone.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fstream>
#include <vector>

namespace backend::standalone {
namespace {

namespace fs = std::filesystem;

// Text of nothing but blanks ends up empty. The casts matter because isspace is undefined for the
// negative values that bytes above 127 can have as plain char.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0) {
    text.remove_suffix(1);
  }
  return text;
}

// The file's text without surrounding blanks; none when the file does not exist.
Result<std::optional<std::string>> ReadIfPresent(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    return Fail(path.string() + ": " + std::strerror(errno));
  }
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      // The message is built before the close, which may overwrite errno.
      auto error = Fail(path.string() + ": " + std::strerror(errno));
      ::close(fd);
      return error;
    }
    if (got == 0) {
      break;
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::string(TrimBlanks(text));
}

// The whole text has to be one positive number: "412" gives 412, while "412x", "+412" and an empty
// text fail. Zero and negatives are refused because kill takes them for process groups, so
// ProcessAlive would not be asking about one process.
Result<int> ParsePid(std::string_view text) {
  int pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) {
    return Fail("not a process id: \"" + std::string(text) + "\"");
  }
  return pid;
}

// Signal 0 delivers nothing and only checks the target. EPERM still means alive: the process
// exists but belongs to someone we may not signal.
bool ProcessAlive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

Result<> WriteText(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  // Checked after close, since buffered text may reach the disk only then and a full disk would
  // show up no earlier.
  if (!out) {
    return Fail("write " + path.string());
  }
  return {};
}

// The address a standalone server is known by: the environment's, else the one recorded
// beside the executable; empty when neither names one.
Result<std::string> KnownAddress(std::string_view pluginId, const environment::Reader& variable,
                                 const fs::path& executableDir) {
  // A variable that is set but empty counts as unset, so the address file is still consulted.
  std::string address = variable(AddressVariable(pluginId)).value_or("");
  if (!address.empty()) {
    return address;
  }
  auto recorded = ReadIfPresent(executableDir / kAddressFile);
  if (!recorded) {
    return Wrap("read standalone file", recorded.error());
  }
  return recorded->value_or("");
}

}  // namespace

// For example, "my-app" gives "GF_PLUGIN_GRPC_ADDRESS_MY_APP".
std::string AddressVariable(std::string_view pluginId) {
  std::string name = "GF_PLUGIN_GRPC_ADDRESS_";
  for (const char c : pluginId) {
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

Result<std::string> ServeAddress(std::string_view pluginId, const environment::Reader& variable,
                                 const fs::path& executableDir) {
  auto known = KnownAddress(pluginId, variable, executableDir);
  if (!known) {
    return std::unexpected(known.error());
  }
  std::string address = *std::move(known);
  if (address.empty()) {
    return Fail("standalone address must be specified");
  }
  return address;
}

Result<fs::path> FindPluginDir(const fs::path& executableDir, const fs::path& workingDir) {
  // The first match wins, so a built "dist" is preferred to its parent. From /src/pkg the order
  // after the executable's directory is /src/pkg/dist, /src/pkg, /src/dist, /src.
  std::vector<fs::path> candidates{executableDir, workingDir / "dist", workingDir};
  if (workingDir.filename() == "pkg") {
    candidates.push_back(workingDir.parent_path() / "dist");
    candidates.push_back(workingDir.parent_path());
  }
  for (const auto& dir : candidates) {
    std::error_code error;
    if (fs::is_regular_file(dir / "plugin.json", error)) {
      return dir;
    }
  }
  return Fail("can not find plugin.json in: " + workingDir.string());
}

Result<> WriteDebugFiles(const fs::path& pluginDir, std::string_view address, int pid) {
  if (auto written = WriteText(pluginDir / kAddressFile, address); !written) {
    return written;
  }
  return WriteText(pluginDir / kPidFile, std::to_string(pid));
}

void RemoveDebugFiles(const fs::path& pluginDir) {
  // Removal is best effort: a file that is already gone or cannot be removed is passed over
  // without an exception.
  std::error_code ignored;
  fs::remove(pluginDir / kAddressFile, ignored);
  fs::remove(pluginDir / kPidFile, ignored);
}

Result<std::optional<std::string>> LocatorAddress(std::string_view pluginId,
                                                  const environment::Reader& variable,
                                                  const fs::path& executableDir) {
  auto known = KnownAddress(pluginId, variable, executableDir);
  if (!known) {
    return std::unexpected(known.error());
  }
  std::string address = *std::move(known);
  if (address.empty()) {
    return std::nullopt;
  }

  // The pid file is consulted even when the address came from the environment. A file that exists
  // but is empty fails in ParsePid, unlike a missing one.
  auto pidText = ReadIfPresent(executableDir / kPidFile);
  if (!pidText) {
    return Wrap("read pid file", pidText.error());
  }
  // Without a recorded process the server is taken to be running.
  if (!*pidText) {
    return address;
  }
  auto pid = ParsePid(**pidText);
  if (!pid) {
    return Wrap("could not parse pid", pid.error());
  }
  if (!ProcessAlive(*pid)) {
    return std::nullopt;
  }
  return address;
}

}  // namespace backend::standalone
