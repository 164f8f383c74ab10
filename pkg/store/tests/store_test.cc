// The store's contract: what is put is read back exactly, under its check value only; writes
// never hold up the caller; the size bound evicts the least recently used; and processes that
// share the folder, or die in the middle of a write, never see a wrong record.
#include "pkg/store/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "pkg/store/tests/scratch.h"

namespace store {
namespace {

using testing::Blob;
using testing::OpenIn;
using testing::RunSql;
using testing::ScratchFolder;

// A store dropped without Close() finishes its writes on a detached thread. A fork while that
// thread holds one of SQLite's locks leaves the child waiting on it for ever, so the tests that
// fork wait until this process runs alone.
void AwaitOnlyThisThread() {
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                         std::filesystem::directory_iterator{});
  };
  for (int tries = 0; threads() > 1 && tries < 3000; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(threads(), 1) << "threads still running before fork";
}

TEST(Store, RecordsComeBackExactlyAcrossReopening) {
  ScratchFolder folder;
  struct Case {
    std::string space, key, check;
    std::string blob;
  };
  const std::vector<Case> cases = {
      {"definitions", "activities", "v1|en", Blob(1, 3 << 20)},  // spans many overflow pages
      {"definitions", "modes", "v1|en", Blob(2, 5000)},
      {"histories", "activities", "s1", Blob(3, 100)},  // same key, other space
      {"histories", std::string("nul\0key", 7), "s1", std::string("a\0b", 3)},
      {"histories", "empty", "", ""},
  };
  {
    auto store = OpenIn(folder.path());
    ASSERT_TRUE(store);
    for (const auto& c : cases) ASSERT_TRUE(store->Put(c.space, c.key, c.check, c.blob));
    // Read before the writer has run: what is queued answers.
    for (const auto& c : cases) {
      auto found = store->Get(c.space, c.key, c.check);
      ASSERT_TRUE(found) << c.key;
      EXPECT_TRUE(found->blob == c.blob) << c.key;
    }
    store->Close();
    EXPECT_EQ(store->Statistics().written, cases.size());
  }
  auto store = OpenIn(folder.path());
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    auto found = store->Get(c.space, c.key, c.check);
    ASSERT_TRUE(found) << c.space << "/" << c.key;
    EXPECT_TRUE(found->blob == c.blob) << c.key;
  }
  EXPECT_FALSE(store->Get("definitions", "missing", "v1|en"));

  // A later put replaces; an erase removes, before and after it reaches the file.
  ASSERT_TRUE(store->Put("histories", "activities", "s2", "newer"));
  store->Erase("definitions", "modes");
  EXPECT_FALSE(store->Get("definitions", "modes", "v1|en"));
  store->Flush();
  EXPECT_EQ(store->Get("histories", "activities", "s2")->blob, "newer");
  EXPECT_FALSE(store->Get("definitions", "modes", "v1|en"));
  EXPECT_EQ(store->Statistics().setAside, 0u);
}

TEST(Store, RecordUnderAnotherCheckValueIsDropped) {
  ScratchFolder folder;
  auto store = OpenIn(folder.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Put("definitions", "activities", "v1|en", "old table"));
  store->Flush();
  EXPECT_FALSE(store->Get("definitions", "activities", "v2|en"));
  EXPECT_FALSE(store->Get("definitions", "activities", "v1|fr"));
  // Dropped, not only hidden: the reader of the old version finds nothing either.
  store->Flush();
  EXPECT_FALSE(store->Get("definitions", "activities", "v1|en"));
  store->Close();
  auto reopened = OpenIn(folder.path());
  EXPECT_FALSE(reopened->Get("definitions", "activities", "v1|en"));
}

// The drop of a record that failed its check removes the record as it was read, not one that
// another process put in its place before the drop reached the file: a process of the old
// layout must not erase what one of the new has just written.
TEST(Store, ADropLeavesARecordWrittenSinceTheRead) {
  ScratchFolder folder, elsewhere;
  {
    auto old = OpenIn(folder.path());
    ASSERT_TRUE(old->Put("histories", "k", "held-1", "of the old layout"));
    old->Close();
    auto renewed = OpenIn(elsewhere.path());
    ASSERT_TRUE(renewed->Put("histories", "k", "held-2", "of the new layout"));
    renewed->Close();
  }
  auto store = OpenIn(folder.path());
  store->Flush();  // its integrity_check
  // Another process holds the write lock: the drop the read queues waits for it.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((folder / std::string(kFileName)).c_str(), &other), SQLITE_OK);
  const std::string attach = "ATTACH '" + (elsewhere / std::string(kFileName)).string() + "' AS renewed";
  ASSERT_EQ(sqlite3_exec(other, attach.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(store->Get("histories", "k", "held-2"));  // reads the old record: dropped
  // The other process puts the new layout's record, whole, in its place, and lets go.
  ASSERT_EQ(sqlite3_exec(other,
                         "INSERT OR REPLACE INTO main.records SELECT * FROM renewed.records;"
                         " COMMIT",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  sqlite3_close(other);
  store->Flush();
  const auto found = store->Get("histories", "k", "held-2");
  ASSERT_TRUE(found) << "the drop erased the record written after the read";
  EXPECT_EQ(found->blob, "of the new layout");
  EXPECT_EQ(store->Statistics().failed, 0u);
}

TEST(Store, FileOfAnotherSchemaVersionIsSetAsideAndRebuilt) {
  ScratchFolder folder;
  {
    auto store = OpenIn(folder.path());
    ASSERT_TRUE(store->Put("histories", "a", "s1", "kept by version 1"));
    store->Close();
  }
  RunSql(folder / std::string(kFileName), "PRAGMA user_version = " + std::to_string(kSchemaVersion + 1));
  auto store = OpenIn(folder.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Statistics().setAside, 1u);
  EXPECT_EQ(testing::SetAsideFiles(folder.path()), 1u);
  EXPECT_FALSE(store->Get("histories", "a", "s1"));
  ASSERT_TRUE(store->Put("histories", "a", "s1", "new file"));
  store->Close();
  auto reopened = OpenIn(folder.path());
  EXPECT_EQ(reopened->Get("histories", "a", "s1")->blob, "new file");
  reopened->Flush();
  EXPECT_EQ(reopened->Statistics().setAside, 0u);
}

// A store's file with one byte of its header changed.
void DamagedStoreFile(const std::filesystem::path& file, std::size_t offset, char value) {
  auto store = OpenIn(file.parent_path());
  store->Put("s", "k", "c", "old");
  store->Close();
  std::string bytes = testing::ReadFile(file);
  bytes[offset] = value;
  testing::WriteFile(file, bytes);
}

// A file that is not this store's, each set aside whole and a working store made in its place.
TEST(Store, ForeignFilesAreSetAside) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const std::vector<Case> cases = {
      {"text", [](const auto& file) { testing::WriteFile(file, "not a database at all\n"); }},
      {"random bytes", [](const auto& file) { testing::WriteFile(file, Blob(7, 64 << 10)); }},
      {"a SQLite file's header and nothing after",
       [](const auto& file) { testing::WriteFile(file, std::string("SQLite format 3\0", 16)); }},
      {"a store's file whose header names a schema format SQLite does not know",
       [](const auto& file) { DamagedStoreFile(file, 47, 5); }},  // offsets 44 to 47, big-endian
      {"a store's file whose header allows no writes",
       [](const auto& file) { DamagedStoreFile(file, 18, 3); }},  // the format's write version
      {"another program's SQLite file",
       [](const auto& file) {
         RunSql(file, "CREATE TABLE notes(text); INSERT INTO notes VALUES ('mine');");
       }},
      {"another program's SQLite file with a trigger",
       [](const auto& file) {
         RunSql(file,
                "CREATE TABLE records(space, key, check_value, blob, checksum, size, written, used,"
                " PRIMARY KEY (space, key)); CREATE TABLE log(x);"
                "CREATE TRIGGER t AFTER INSERT ON records BEGIN INSERT INTO log VALUES (1); END;");
       }},
      {"our header, none of our tables",
       [](const auto& file) {
         RunSql(file, "PRAGMA application_id = 1366125907; PRAGMA user_version = 1; CREATE TABLE other(x);");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const auto file = folder / std::string(kFileName);
    c.make(file);
    const std::string before = testing::ReadFile(file);
    auto store = OpenIn(folder.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Statistics().setAside, 1u);
    ASSERT_EQ(testing::SetAsideFiles(folder.path()), 1u);
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      if (entry.path().filename().string().find(".corrupt-") != std::string::npos) {
        EXPECT_TRUE(testing::ReadFile(entry.path()) == before) << "the file set aside is kept as it was";
      }
    }
    ASSERT_TRUE(store->Put("s", "k", "c", "works"));
    store->Close();
    EXPECT_EQ(OpenIn(folder.path())->Get("s", "k", "c")->blob, "works");
  }
}

TEST(Store, OnlyTheLatestFileSetAsideIsKept) {
  ScratchFolder folder;
  const auto file = folder / std::string(kFileName);
  for (int round = 0; round < 3; ++round) {
    testing::WriteFile(file, "garbage " + std::to_string(round));
    auto store = OpenIn(folder.path());
    ASSERT_TRUE(store);
    store->Close();
  }
  EXPECT_EQ(testing::SetAsideFiles(folder.path()), 1u);
}

TEST(Store, LeastRecentlyUsedRecordsAreEvictedUnderTheBound) {
  ScratchFolder folder;
  std::atomic<std::int64_t> millis{1'000'000};
  const std::size_t blobSize = 1000;
  const std::uint64_t recordBytes = 64 + 1 + 3 + 1 + blobSize;  // overhead, space, key, check, blob
  auto store = OpenIn(
      folder.path(), {.maxBytes = 10 * recordBytes, .now = [&] {
                        return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis += 10));
                      }});
  ASSERT_TRUE(store);
  const auto key = [](int i) { return "k" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(store->Put("s", key(i), "c", Blob(i, blobSize)));
  store->Flush();
  EXPECT_EQ(store->Statistics().evicted, 0u);
  ASSERT_TRUE(store->Get("s", key(0), "c"));  // k00 is now the most recently used
  store->Flush();
  for (int i = 10; i < 13; ++i) ASSERT_TRUE(store->Put("s", key(i), "c", Blob(i, blobSize)));
  store->Flush();
  EXPECT_EQ(store->Statistics().evicted, 3u);
  for (int i = 0; i < 13; ++i) {
    const bool evicted = i >= 1 && i <= 3;
    EXPECT_EQ(store->Get("s", key(i), "c").has_value(), !evicted) << key(i);
  }
  // A record larger than the whole bound is not taken at all.
  EXPECT_FALSE(store->Put("s", "huge", "c", Blob(99, 11 * recordBytes)));
  EXPECT_EQ(store->Statistics().dropped, 1u);
}

TEST(Store, FileStaysNearTheBoundUnderChurn) {
  ScratchFolder folder;
  const std::uint64_t bound = 1 << 20;
  auto store = OpenIn(folder.path(), {.maxBytes = bound});
  ASSERT_TRUE(store);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(store->Put("s", "k" + std::to_string(i), "c", Blob(i, 20'000 + (i % 7) * 3000)));
    if (i % 20 == 19) store->Flush();
  }
  store->Close();
  EXPECT_GT(store->Statistics().evicted, 300u);
  // Freed pages go back to the file system (incremental vacuum), and the log is truncated.
  const auto size = std::filesystem::file_size(folder / std::string(kFileName));
  EXPECT_LT(size, 2 * bound) << size;
  EXPECT_FALSE(std::filesystem::exists(folder / (std::string(kFileName) + "-wal")));
}

// The caller's thread holds the file's write lock, as a slow disk or another process would: if
// a put or a read waited on the disk, the test would never finish.
TEST(Store, PutsAndReadsNeverWaitForTheDisk) {
  ScratchFolder folder;
  auto store = OpenIn(folder.path(), {.queueRecords = 8, .busyTimeout = std::chrono::minutes(10)});
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Put("s", "before", "c", "on disk"));
  store->Flush();

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((folder / std::string(kFileName)).c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::vector<std::string> accepted;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "k" + std::to_string(i);
    if (store->Put("s", key, "c", Blob(i, 50'000))) accepted.push_back(key);
  }
  // At most the queue and the one batch the writer took before it met the lock.
  EXPECT_LE(accepted.size(), 16u);
  EXPECT_GE(accepted.size(), 8u);
  EXPECT_EQ(store->Statistics().dropped, 40 - accepted.size());
  EXPECT_EQ(store->Statistics().written, 1u);
  EXPECT_EQ(store->Get("s", "before", "c")->blob, "on disk");
  for (const auto& key : accepted) EXPECT_TRUE(store->Get("s", key, "c")) << key;

  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  store->Close();
  EXPECT_EQ(store->Statistics().written, 1 + accepted.size());
  EXPECT_EQ(store->Statistics().failed, 0u);
  auto reopened = OpenIn(folder.path());
  for (const auto& key : accepted) {
    EXPECT_TRUE(reopened->Get("s", key, "c")->blob == Blob(std::stoi(key.substr(1)), 50'000)) << key;
  }
}

// A record whose blob says what it must be: "key|generation|" and bytes made from both.
std::string Described(const std::string& key, int generation) {
  const std::string head = key + "|" + std::to_string(generation) + "|";
  return head + Blob(std::hash<std::string>()(head), 2000 + (generation % 5) * 4000);
}
bool IsAsDescribed(const std::string& key, const std::string& blob) {
  const auto first = blob.find('|');
  const auto second = blob.find('|', first + 1);
  if (first == std::string::npos || second == std::string::npos || blob.substr(0, first) != key) return false;
  return blob == Described(key, std::stoi(blob.substr(first + 1, second - first - 1)));
}

// Processes that start together on an empty folder (Grafana servers of one host started at
// once) all open the one file they make: none is refused while another switches it to its
// write-ahead log, and none takes another's half-made file for a foreign one and sets it aside.
TEST(Store, ProcessesMakingTheFileTogetherAllOpenIt) {
  constexpr int kProcesses = 8;
  int refused = 0, setAside = 0;
  AwaitOnlyThisThread();
  for (int round = 0; round < 20; ++round) {
    ScratchFolder folder;
    int start[2];
    ASSERT_EQ(::pipe(start), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(start[1]);
        char go = 0;
        (void)!::read(start[0], &go, 1);  // every process is there before any opens
        auto opened = Store::Open(folder.path(), {});
        if (!opened) ::_exit(10);
        const bool aside = (*opened)->Statistics().setAside != 0;
        (*opened)->Close();
        ::_exit(aside ? 11 : 0);
      }
      children.push_back(child);
    }
    ::close(start[0]);
    ::close(start[1]);  // the pipe's end: every child's read returns together
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      refused += WEXITSTATUS(status) == 10 ? 1 : 0;
      setAside += WEXITSTATUS(status) == 11 ? 1 : 0;
    }
    EXPECT_EQ(testing::SetAsideFiles(folder.path()), 0u) << "round " << round;
  }
  EXPECT_EQ(refused, 0) << "processes that found no usable file";
  EXPECT_EQ(setAside, 0) << "processes that set the new file aside";
}

// Several processes write and read one folder at once; each sees the others' records exactly.
TEST(Store, ProcessesShareOneFolder) {
  ScratchFolder folder;
  constexpr int kProcesses = 4;
  constexpr int kRecords = 40;
  std::vector<pid_t> children;
  AwaitOnlyThisThread();
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 0;
      {
        auto opened = Store::Open(folder.path(), {});
        if (!opened) ::_exit(10);
        auto& store = **opened;
        for (int r = 0; r < kRecords; ++r) {
          const std::string key = "p" + std::to_string(p) + "-" + std::to_string(r);
          while (!store.Put("s", key, "c", Described(key, r))) store.Flush();
          // Read the others' records as they come: absent or exact.
          for (int q = 0; q < kProcesses; ++q) {
            const std::string theirs = "p" + std::to_string(q) + "-" + std::to_string(r);
            if (auto found = store.Get("s", theirs, "c"); found && !IsAsDescribed(theirs, found->blob))
              status = 1;
          }
        }
        store.Flush();
        // Then wait for every record of every process.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int q = 0; q < kProcesses && status == 0; ++q) {
          for (int r = 0; r < kRecords && status == 0; ++r) {
            const std::string theirs = "p" + std::to_string(q) + "-" + std::to_string(r);
            for (;;) {
              auto found = store.Get("s", theirs, "c");
              if (found) {
                if (!IsAsDescribed(theirs, found->blob)) status = 1;
                break;
              }
              if (std::chrono::steady_clock::now() > deadline) {
                status = 2;
                break;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
          }
        }
        const auto stats = store.Statistics();
        if (status == 0 && (stats.failed != 0 || stats.setAside != 0 || stats.rejected != 0)) status = 3;
        store.Close();
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1: a wrong record, 2: a record never seen, 3: a failure, 10: no store";
  }
  auto store = OpenIn(folder.path());
  for (int p = 0; p < kProcesses; ++p) {
    for (int r = 0; r < kRecords; ++r) {
      const std::string key = "p" + std::to_string(p) + "-" + std::to_string(r);
      auto found = store->Get("s", key, "c");
      ASSERT_TRUE(found) << key;
      EXPECT_TRUE(IsAsDescribed(key, found->blob)) << key;
    }
  }
}

// A process killed in the middle of its writes leaves a file that opens without being set
// aside, and every record in it is one that was written whole.
TEST(Store, WriterKilledMidWriteLeavesASoundFile) {
  ScratchFolder folder;
  std::mt19937 random(20);
  int recordsSeen = 0;
  AwaitOnlyThisThread();
  for (int round = 0; round < 8; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto opened = Store::Open(folder.path(), {});
      if (!opened) ::_exit(10);
      for (int generation = round * 100'000;; ++generation) {
        const std::string key = "k" + std::to_string(generation % 30);
        (*opened)->Put("s", key, "c", Described(key, generation));
        if (generation % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(20, 200)(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;

    auto store = OpenIn(folder.path());
    ASSERT_TRUE(store);
    store->Flush();  // its integrity_check
    EXPECT_EQ(store->Statistics().setAside, 0u) << "round " << round;
    for (int k = 0; k < 30; ++k) {
      const std::string key = "k" + std::to_string(k);
      if (auto found = store->Get("s", key, "c")) {
        ++recordsSeen;
        EXPECT_TRUE(IsAsDescribed(key, found->blob)) << key;
      }
    }
    EXPECT_EQ(store->Statistics().rejected, 0u);
    store->Close();
  }
  EXPECT_GT(recordsSeen, 0) << "no round got any write to the file";
}

}  // namespace
}  // namespace store
