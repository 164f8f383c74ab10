/*
 * Turns two environment values into an open store, or into the reason there is none. SettingsFrom
 * only parses; OpenStore takes its result, has PrepareFolder make and check the folder, and opens
 * the store there once that has passed. Failures travel as messages, which OpenStore moves into
 * `reason` instead of returning an error.
 */
#include "pkg/store/location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>

namespace store {
namespace {

std::string SystemText(int error) { return std::system_category().message(error); }

}  // namespace

backend::Result<Settings> SettingsFrom(const backend::environment::Reader& read) {
  Settings settings;
  if (const auto folder = read("GF_PLUGIN_CACHE_DIR")) settings.cacheDir = *folder;
  if (const auto bytes = read("GF_PLUGIN_CACHE_MAX_BYTES")) {
    std::uint64_t value = 0;
    // from_chars stops at the first character that is no digit, so "10MB" gives 10 with `end` at
    // the "M" and is refused by the `end` test. A minus sign, an empty value or a number past 64
    // bits sets `error`.
    const auto [end, error] = std::from_chars(bytes->data(), bytes->data() + bytes->size(), value);
    if (error != std::errc() || end != bytes->data() + bytes->size() || value == 0) {
      return backend::Fail("cache_max_bytes is not a positive whole number of bytes: \"" + *bytes + "\"");
    }
    settings.cacheMaxBytes = value;
  }
  return settings;
}

std::filesystem::path DefaultFolder() {
  return std::filesystem::path("/tmp") / (std::string(QELMIRA_PLUGIN_ID) + "-" + std::to_string(::getuid()));
}

backend::Result<std::optional<std::filesystem::path>> PrepareFolder(const Settings& settings) {
  if (settings.cacheDir == kOff) return std::nullopt;
  // Normalising works on the text alone: "/a/b/../c/" becomes "/a/c/", which the step below cuts
  // to "/a/c".
  std::filesystem::path folder = settings.cacheDir.empty()
                                     ? DefaultFolder()
                                     : std::filesystem::path(settings.cacheDir).lexically_normal();
  // A trailing "/" would make the kernel follow a symbolic link the name ends in.
  if (!folder.has_filename()) folder = folder.parent_path();
  const std::string name = folder.string();
  // Tested before mkdir, which would otherwise make the folder under the working directory.
  if (!folder.is_absolute())
    return backend::Fail("cache_dir must be an absolute path, not \"" + settings.cacheDir + "\"");
  if (::mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) {
    return backend::Fail("cannot make the folder " + name + ": " + SystemText(errno));
  }
  // Checked on what was opened, not on the name, so that nothing swapped in between is taken.
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since the lstat below may overwrite errno. A link can show up as ENOTDIR as
    // well as ELOOP, and lstat tells it from a plain file.
    const int error = errno;
    struct stat link {};
    if (error == ELOOP || (error == ENOTDIR && ::lstat(name.c_str(), &link) == 0 && S_ISLNK(link.st_mode))) {
      return backend::Fail("the folder " + name + " is a symbolic link");
    }
    if (error == ENOTDIR) return backend::Fail(name + " is not a folder");
    return backend::Fail("cannot open the folder " + name + ": " + SystemText(error));
  }
  struct stat status {};
  // Collected rather than returned, so that each outcome reaches the one close.
  std::string problem;
  if (::fstat(fd, &status) != 0) {
    problem = "cannot look at the folder " + name + ": " + SystemText(errno);
  } else if (status.st_uid != ::geteuid()) {
    problem = "the folder " + name + " belongs to uid " + std::to_string(status.st_uid) +
              ", not to this process's uid " + std::to_string(::geteuid());
  } else if ((status.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    problem = "cannot make the folder " + name + " private: " + SystemText(errno);
  }
  ::close(fd);
  if (!problem.empty()) return backend::Fail(std::move(problem));
  return folder;
}

Opening OpenStore(const Settings& settings, Store::Options options) {
  auto folder = PrepareFolder(settings);
  if (!folder) return {.store = nullptr, .reason = folder.error().message};
  // The call succeeded but holds no folder: the store is turned off, and `reason` stays empty.
  if (!*folder) return {};
  options.maxBytes = settings.cacheMaxBytes;
  auto opened = Store::Open(**folder, std::move(options));
  if (!opened) return {.store = nullptr, .reason = opened.error().message};
  return {.store = std::move(*opened), .reason = {}};
}

}  // namespace store
