// Where the store lives: the settings, and the folder rules that keep its files the process's
// user's alone.
#include "pkg/store/location.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "pkg/store/tests/scratch.h"

namespace store {
namespace {

using testing::ScratchFolder;

// Gives a reader over a fixed map, so a test decides the variables without touching the process's
// environment. The map is moved into the closure, which then owns it for as long as the reader
// lives. A variable set to the empty string reads as not set, just like a missing one.
backend::environment::Reader Variables(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second;
  };
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0700 also fails
// when one of those is set. If lstat fails, the expectation is recorded and the zeroed struct
// gives 0.
unsigned Mode(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

TEST(Location, SettingsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string cacheDir;
    std::uint64_t maxBytes;
  };
  // The last row sets the size to an empty string: Variables reports it as not set, so the default
  // applies instead of a parse error.
  const Case cases[] = {
      {{}, "", kDefaultMaxBytes},
      {{{"GF_PLUGIN_CACHE_DIR", "off"}}, "off", kDefaultMaxBytes},
      {{{"GF_PLUGIN_CACHE_DIR", "/var/lib/cache"}, {"GF_PLUGIN_CACHE_MAX_BYTES", "1048576"}},
       "/var/lib/cache",
       1 << 20},
      {{{"GF_PLUGIN_CACHE_MAX_BYTES", ""}}, "", kDefaultMaxBytes},
  };
  for (const auto& c : cases) {
    const auto settings = SettingsFrom(Variables(c.variables));
    ASSERT_TRUE(settings) << settings.error().message;
    EXPECT_EQ(settings->cacheDir, c.cacheDir);
    EXPECT_EQ(settings->cacheMaxBytes, c.maxBytes);
  }
  // Zero, a sign, a suffix, an exponent, a leading space and a number too large for 64 bits: each
  // must fail, not be read in part ("12k" as 12), and the message quotes the value as it was
  // given.
  for (const char* bad : {"0", "-1", "12k", "1e9", " 5", "99999999999999999999999"}) {
    const auto settings = SettingsFrom(Variables({{"GF_PLUGIN_CACHE_MAX_BYTES", bad}}));
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().message,
              std::string("cache_max_bytes is not a positive whole number of bytes: \"") + bad + "\"");
  }
}

TEST(Location, DefaultFolderDependsOnTheUserAlone) {
  const std::filesystem::path expected = "/tmp/tarrowin-qelmira-datasource-" + std::to_string(::getuid());
  EXPECT_EQ(DefaultFolder(), expected);
  ::setenv("TMPDIR", "/elsewhere", 1);
  ::setenv("HOME", "/elsewhere", 1);
  // Asked again once TMPDIR and HOME point elsewhere: the answer must not move with them.
  EXPECT_EQ(DefaultFolder(), expected);
}

TEST(Location, OffMeansNoStoreAndNoReason) {
  const auto folder = PrepareFolder({.cacheDir = "off"});
  // Two levels: the result itself succeeds, and the optional inside it is empty. Together with the
  // empty reason below, this tells a store turned off from one that failed to open.
  ASSERT_TRUE(folder);
  EXPECT_FALSE(*folder);
  const auto opening = OpenStore({.cacheDir = "off"});
  EXPECT_FALSE(opening.store);
  EXPECT_EQ(opening.reason, "");
}

// The folder and every file the store makes are the user's alone, whatever the umask says.
TEST(Location, ModesAreSetWhateverTheUmask) {
  // Mask 0 would let a loose creation mode show, and 0777 would strip every bit from a mode given
  // only at creation, so 0700 and 0600 hold under both only if they are set explicitly.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    // Made before the mask changes, since mkdtemp's folder is subject to the umask too.
    ScratchFolder scratch;
    const mode_t previous = ::umask(mask);
    const auto folder = scratch / "cache";
    const auto opening = OpenStore({.cacheDir = folder.string()});
    ASSERT_TRUE(opening.store) << opening.reason;
    ASSERT_TRUE(opening.store->Put("s", "k", "c", "blob"));
    opening.store->Flush();
    EXPECT_EQ(Mode(folder), 0700u);
    // Checked while the store is open, because the log and shared-memory files are there only
    // during use.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(Mode(folder / (std::string(kFileName) + suffix)), 0600u) << suffix;
    }
    opening.store->Close();
    ::umask(previous);
  }
  // A folder and file that exist with looser modes are made private.
  ScratchFolder scratch;
  const auto folder = scratch / "loose";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  testing::WriteFile(folder / std::string(kFileName), "");
  ::chmod((folder / std::string(kFileName)).c_str(), 0666);
  // The trailing slash must still lead to the same folder, with its mode tightened.
  const auto opening = OpenStore({.cacheDir = folder.string() + "/"});
  ASSERT_TRUE(opening.store) << opening.reason;
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder / std::string(kFileName)), 0600u);
}

TEST(Location, FoldersThatAreNotTheUsersOwnAreRefused) {
  ScratchFolder scratch;
  const auto real = scratch / "real";
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, scratch / "link");
  const auto foreign = scratch / "foreign";
  std::filesystem::create_directory(foreign);
  // Giving a folder to another uid needs root's privilege, so the test stops here without it.
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  testing::WriteFile(scratch / "plain", "a file");
  // This folder and the next belong to the user, so a refusal can come only from the check on the
  // file inside.
  const auto ownedFile = scratch / "owned-file";
  std::filesystem::create_directory(ownedFile);
  testing::WriteFile(ownedFile / std::string(kFileName), "");
  ASSERT_EQ(::chown((ownedFile / std::string(kFileName)).c_str(), 4242, 4242), 0);
  const auto linkedFile = scratch / "linked-file";
  std::filesystem::create_directory(linkedFile);
  std::filesystem::create_symlink(scratch / "plain", linkedFile / std::string(kFileName));

  const std::string uid = std::to_string(::geteuid());
  struct Case {
    std::string cacheDir;
    std::string reason;
  };
  // With a trailing slash, lstat would follow the link and see the real folder, so the second row
  // holds only if the slash is removed first; its reason shows the path without it. In
  // "missing/deeper" the parent is absent too, and only the last folder of a path is made.
  const Case cases[] = {
      {(scratch / "link").string(), "the folder " + (scratch / "link").string() + " is a symbolic link"},
      {(scratch / "link").string() + "/",
       "the folder " + (scratch / "link").string() + " is a symbolic link"},
      {foreign.string(),
       "the folder " + foreign.string() + " belongs to uid 4242, not to this process's uid " + uid},
      {(scratch / "plain").string(), (scratch / "plain").string() + " is not a folder"},
      {(scratch / "missing" / "deeper").string(),
       "cannot make the folder " + (scratch / "missing" / "deeper").string() + ": No such file or directory"},
      {"relative/cache", "cache_dir must be an absolute path, not \"relative/cache\""},
      {ownedFile.string(), "the store " + (ownedFile / std::string(kFileName)).string() + ": the file " +
                               (ownedFile / std::string(kFileName)).string() +
                               " belongs to uid 4242, not to this process's uid " + uid},
      {linkedFile.string(), "the store " + (linkedFile / std::string(kFileName)).string() + ": the file " +
                                (linkedFile / std::string(kFileName)).string() + " is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheDir);
    const auto opening = OpenStore({.cacheDir = c.cacheDir});
    EXPECT_FALSE(opening.store);
    EXPECT_EQ(opening.reason, c.reason);
  }
  // Nothing was written through the link, and the refused folders were left as they were.
  EXPECT_TRUE(std::filesystem::is_empty(real));
  EXPECT_TRUE(std::filesystem::is_empty(foreign));
  // The linked store file pointed here, so unchanged contents show that the link was not followed
  // for writing.
  EXPECT_EQ(testing::ReadFile(scratch / "plain"), "a file");
}

}  // namespace
}  // namespace store
