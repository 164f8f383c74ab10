// Damaged files and a failing disk: a truncated file or flipped bytes end in a file set aside or
// in reads that are checked (each record exact or absent), never a wrong blob; a full or
// read-only disk leaves "no store" or dropped writes, with one reason.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "pkg/store/location.h"
#include "pkg/store/store.h"
#include "pkg/store/tests/scratch.h"
#include "tests/support/scratch_folder.h"

namespace store {
namespace {

using testing::Blob;
using testing::OpenIn;
using testing::ScratchFolder;

struct Written {
  std::string key;
  std::string blob;
};

// A store file holding records of every shape: small rows, blobs in overflow chains, a big one.
std::vector<Written> MakeStore(const std::filesystem::path& folder) {
  std::vector<Written> records;
  for (int i = 0; i < 40; ++i) records.push_back({"small" + std::to_string(i), Blob(i, 50 + i * 7)});
  for (int i = 0; i < 8; ++i)
    records.push_back({"medium" + std::to_string(i), Blob(100 + i, 9000 + i * 1000)});
  records.push_back({"large", Blob(200, 400'000)});
  auto store = OpenIn(folder);
  for (const auto& record : records) EXPECT_TRUE(store->Put("s", record.key, "c", record.blob));
  store->Close();
  EXPECT_EQ(store->Statistics().written, records.size());
  return records;
}

struct Damage {
  std::string name;
  std::size_t truncateTo = std::string::npos;  // npos: the whole file
  int flips = 0;                               // bytes changed at random offsets
  std::size_t flipBelow = std::string::npos;   // flips hit offsets below it only
  unsigned seed = 0;
};

std::string Apply(const Damage& damage, std::string bytes) {
  if (damage.truncateTo < bytes.size()) bytes.resize(damage.truncateTo);
  std::mt19937 random(damage.seed);
  const std::size_t end = std::min(bytes.size(), damage.flipBelow);
  for (int i = 0; i < damage.flips && end > 0; ++i) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, end - 1)(random);
    bytes[at] = static_cast<char>(bytes[at] ^ std::uniform_int_distribution(1, 255)(random));
  }
  return bytes;
}

TEST(Faults, DamagedFilesEndInARebuildOrCheckedReads) {
  ScratchFolder original;
  const auto records = MakeStore(original.path());
  const std::string bytes = testing::ReadFile(original / std::string(kFileName));
  ASSERT_GT(bytes.size(), 500'000u);

  std::vector<Damage> damages = {
      {.name = "empty", .truncateTo = 0},
      {.name = "half a header", .truncateTo = 50},
      {.name = "the first page only", .truncateTo = 4096},
      {.name = "half the file", .truncateTo = bytes.size() / 2},
      {.name = "the last page lost", .truncateTo = bytes.size() - 4096},
      {.name = "one byte short", .truncateTo = bytes.size() - 1},
      {.name = "truncated and flipped", .truncateTo = bytes.size() * 3 / 4, .flips = 3, .seed = 5},
  };
  std::mt19937 offsets(1);
  for (unsigned seed = 1; seed <= 10; ++seed) {
    damages.push_back(
        {.name = "truncated at a random offset " + std::to_string(seed),
         .truncateTo = std::uniform_int_distribution<std::size_t>(1, bytes.size() - 1)(offsets)});
  }
  for (unsigned seed = 1; seed <= 30; ++seed) {
    const int flips = seed % 3 == 0 ? 1 : seed % 3 == 1 ? 8 : 64;
    damages.push_back({.name = std::to_string(flips) + " flips, seed " + std::to_string(seed),
                       .flips = flips,
                       .seed = seed});
  }
  // The header and the first pages (schema, the key index's root) alone.
  for (unsigned seed = 100; seed < 110; ++seed) {
    damages.push_back({.name = "a flip among the first pages, seed " + std::to_string(seed),
                       .flips = 1,
                       .flipBelow = 3 * 4096,
                       .seed = seed});
  }

  int setAside = 0, rejected = 0, exact = 0;
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    ScratchFolder folder;
    testing::WriteFile(folder / std::string(kFileName), Apply(damage, bytes));
    auto store = OpenIn(folder.path());
    ASSERT_TRUE(store);
    for (const auto& record : records) {
      if (auto found = store->Get("s", record.key, "c")) {
        ASSERT_TRUE(found->blob == record.blob) << "a wrong blob for " << record.key;
        ++exact;
      }
    }
    store->Flush();
    // The store goes on working: a new record is written and read back.
    ASSERT_TRUE(store->Put("s", "after", "c", "written after the damage"));
    store->Close();
    const auto stats = store->Statistics();
    setAside += static_cast<int>(stats.setAside);
    rejected += static_cast<int>(stats.rejected);
    auto reopened = OpenIn(folder.path());
    ASSERT_TRUE(reopened);
    reopened->Flush();  // its integrity_check
    EXPECT_EQ(reopened->Statistics().setAside, 0u) << "the file after the case is sound";
    auto after = reopened->Get("s", "after", "c");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->blob, "written after the damage");
    reopened->Close();
  }
  // Both ways of catching damage were taken (the counts are what the cases produced).
  EXPECT_GT(setAside, 0);
  EXPECT_GT(rejected, 0);
  EXPECT_GT(exact, 0);
  std::printf("%zu cases: %d files set aside, %d records rejected by their checksum, %d records read exact\n",
              damages.size(), setAside, rejected, exact);
}

// What the store reports through its one warn line.
struct Warnings {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex);
      lines.push_back(reason);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

TEST(Faults, FullDiskDropsWritesWithOneReason) {
  ScratchFolder folder;
  const auto disk = testsupport::Mount::Tmpfs(folder.path(), "size=256k,mode=0700");
  if (!disk.Made()) GTEST_SKIP() << disk.Why();
  Warnings warnings;
  auto store = OpenIn(folder.path(), {.onTrouble = warnings.Sink()});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Put("s", "small", "c", "fits"));
  store->Flush();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->Put("s", "big" + std::to_string(i), "c", Blob(i, 1 << 20)));
  store->Flush();
  const auto stats = store->Statistics();
  EXPECT_EQ(stats.written, 1u);
  EXPECT_EQ(stats.failed, 3u);
  EXPECT_EQ(stats.setAside, 0u);
  const auto lines = warnings.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("full"), std::string::npos) << lines[0];
  EXPECT_EQ(store->Trouble(), lines[0]);
  // What was written before is still read, and nothing half-written is.
  EXPECT_EQ(store->Get("s", "small", "c")->blob, "fits");
  EXPECT_FALSE(store->Get("s", "big0", "c"));
  store->Close();

  // A disk already full when the store is first opened: no store, and why.
  std::filesystem::create_directory(folder / "other");
  testing::WriteFile(folder / "filler", std::string(512 << 10, 'x'));
  const auto opening = OpenStore({.cacheDir = (folder / "other").string()});
  EXPECT_FALSE(opening.store);
  EXPECT_NE(opening.reason.find("full"), std::string::npos) << opening.reason;
}

TEST(Faults, ReadOnlyFolderGivesNoStoreWithTheReason) {
  ScratchFolder folder;
  const auto disk = testsupport::Mount::Tmpfs(folder.path(), "size=4m,mode=0700");
  if (!disk.Made()) GTEST_SKIP() << disk.Why();
  {
    auto store = OpenIn(folder.path());
    ASSERT_TRUE(store->Put("s", "k", "c", "written while it could be"));
    store->Close();
  }
  ASSERT_EQ(::mount("tmpfs", folder.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=4m,mode=0700"), 0)
      << std::strerror(errno);
  struct Case {
    const char* name;
    std::filesystem::path where;
  };
  for (const Case& c :
       {Case{"the store's own folder", folder.path()}, Case{"a folder not made yet", folder / "new"}}) {
    SCOPED_TRACE(c.name);
    const auto opening = OpenStore({.cacheDir = c.where.string()});
    EXPECT_FALSE(opening.store);
    EXPECT_NE(opening.reason.find("Read-only file system"), std::string::npos) << opening.reason;
  }
}

}  // namespace
}  // namespace store
