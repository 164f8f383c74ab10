#pragma once

// Folders of a test's own under /tmp, and the faults of a disk: a small file system that fills
// up, or one that is read-only. The mounts are made in a mount namespace of the calling thread
// alone, so that nothing outside the test sees them; processes it starts afterwards share it.

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// A fresh folder (0700) under /tmp, removed with everything in it when this ends.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix = "qelmira-test") {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~ScratchFolder() {
    std::error_code error;
    if (!path_.empty()) std::filesystem::remove_all(path_, error);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool Ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A mount over `folder` in the calling thread's private mount namespace, undone when this ends
// (before the folder is removed). Needs CAP_SYS_ADMIN: `Made()` is false, and `Why()` says why,
// where the test may not mount.
class Mount {
 public:
  // A tmpfs of `options` ("size=256k,mode=0700"): empty, and full once its size is used.
  static Mount Tmpfs(const std::filesystem::path& folder, const std::string& options) {
    Mount mount(folder);
    if (mount.Private())
      mount.mounted_ = mount.Try(::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()), "tmpfs");
    return mount;
  }
  // `folder` bound onto itself read-only: what it holds, but nothing may change.
  static Mount ReadOnly(const std::filesystem::path& folder) {
    Mount mount(folder);
    if (!mount.Private()) return mount;
    mount.mounted_ = mount.Try(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), "bind");
    if (mount.mounted_)
      mount.Try(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                "remount");
    return mount;
  }

  Mount(Mount&& other) noexcept
      : folder_(std::move(other.folder_)), mounted_(other.mounted_), why_(other.why_) {
    other.mounted_ = false;
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ~Mount() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }

  bool Made() const { return mounted_ && why_.empty(); }
  const std::string& Why() const { return why_; }

 private:
  explicit Mount(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The thread's own mount namespace, its mounts private so that none propagates out.
  bool Private() {
    return Try(::unshare(CLONE_NEWNS), "unshare") &&
           Try(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "private");
  }
  bool Try(int result, const char* what) {
    if (result == 0) return true;
    why_ = std::string("no mount here (") + what + ": " + std::strerror(errno) + ")";
    return false;
  }

  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace testsupport
