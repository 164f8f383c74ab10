// The store on disk through the plugin executable, against the HTTPS double: a disk that is
// full or read-only, store files truncated or with bytes flipped between runs, and two plugin
// processes sharing one folder. Whatever the disk does, every answer is an uncached walk's and
// no query fails; a store that cannot be written is said once in the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/history_plugin.h"
#include "tests/support/https_double.h"
#include "tests/support/plugin_host.h"
#include "tests/support/scratch_folder.h"
#include "tools/host-simulator/simulator.h"

namespace {

using namespace testsupport::history;
using testsupport::Mount;
using testsupport::ScratchFolder;

constexpr const char* kStoreFile = "store.sqlite";
constexpr const char* kWarnText = "serving from memory";

// Histories of several sizes (each of more than one page, so that a walk is told from a
// history held, whose refresh asks page 0 alone).
struct Character {
  const char* id;
  int fullPages;
  int rest;
};
constexpr Character kCharacters[] = {{"7", 2, 0}, {"8", 1, 40}, {"9", 3, 100}};

// The data sources whose histories are held, by uid: each holds one history per character.
struct Held {
  std::string uid;
  const Character* character;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// The names of the files set aside in a folder (the store keeps the latest alone).
std::vector<std::string> SetAsideIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(std::string(kStoreFile) + ".corrupt-")) names.push_back(name);
  }
  return names;
}

// The records a store file holds, read as another process would; -1 when it cannot be read.
long long RecordsIn(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  long long count = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      count = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServeDefinitions(api_);
    for (const auto& character : kCharacters)
      ServeHistory(api_, character.id, character.fullPages, character.rest);
  }

  std::unique_ptr<hostsim::HostSimulator> Start(const std::filesystem::path& cacheDir) {
    auto launched = testsupport::LaunchPlugin({{"QELMIRA_API_ORIGIN", api_.Origin()},
                                               {"SSL_CERT_FILE", api_.CaFile()},
                                               {"GF_PLUGIN_CACHE_DIR", cacheDir.string()}});
    EXPECT_TRUE(launched.has_value()) << launched.error().message;
    return launched ? std::move(*launched) : nullptr;
  }

  // Stops the plugin the host's way and expects a clean exit (no crash, no sanitizer report):
  // answers its log.
  static std::string Stop(std::unique_ptr<hostsim::HostSimulator>& host) {
    const auto stop = host->Stop();
    EXPECT_TRUE(stop.exit.Clean()) << stop.exit.Describe() << "\n" << host->Process().Stderr();
    std::string log = host->Process().Stderr();
    host.reset();
    return log;
  }

  // The uncached walk's answer for every character, from a data source that holds nothing.
  void WalkUncached(hostsim::HostSimulator& host) {
    const auto off = Source(1, R"({"historyCache":false})", "uncached");
    for (const auto& character : kCharacters) {
      walked_[character.id] = Query(host.Connection(), off, character.id);
      ASSERT_EQ(Rows(walked_[character.id]), character.fullPages * 250U + character.rest) << character.id;
    }
  }

  static std::vector<Held> HeldBy(std::initializer_list<std::string> uids) {
    std::vector<Held> held;
    for (const auto& uid : uids) {
      for (const auto& character : kCharacters) held.push_back({uid, &character});
    }
    return held;
  }

  static hostsim::DataSource SourceOf(const std::string& uid) {
    // One id per uid, the same in every process, as Grafana gives them.
    return Source(static_cast<std::int64_t>(std::hash<std::string>{}(uid) % 100000) + 10, "{}", uid);
  }

  // Asks every history once: each answer must be the uncached walk's. Answers how many were
  // answered with page 0 alone (held, on disk or in memory).
  std::size_t AskAll(hostsim::HostSimulator& host, const std::vector<Held>& held) {
    std::size_t refreshed = 0;
    for (const auto& [uid, character] : held) {
      SCOPED_TRACE(uid + " " + character->id);
      const std::size_t before = api_.RequestsTo(CharacterPath(character->id)).size();
      ExpectSameRows(Query(host.Connection(), SourceOf(uid), character->id), walked_[character->id]);
      if (api_.RequestsTo(CharacterPath(character->id)).size() - before == 1) ++refreshed;
    }
    return refreshed;
  }

  testsupport::HttpsDouble api_;
  std::map<std::string, hostsim::DataReply> walked_;
};

// A disk that is full, or turns full, or a folder the plugin may not write: the plugin serves
// every query from memory (a second query of a history asks page 0 alone) and its log says why
// in one line, however many writes fail.
TEST_F(StoreTest, AFullOrReadOnlyDiskLeavesThePluginServingFromMemoryWithOneWarnLine) {
  enum class Fault { kTmpfs, kFileSizeLimit, kReadOnly };
  struct Case {
    const char* name;
    Fault fault;
    const char* tmpfsOptions;  // kTmpfs
    const char* line;          // what the warn line begins with
    const char* because;       // and what its error holds
  };
  const Case cases[] = {
      {"a disk full from the start", Fault::kTmpfs, "size=16k,mode=0700", "No store on disk", "full"},
      {"a disk that fills up during the run", Fault::kTmpfs, "size=192k,mode=0700",
       "The store on disk refuses writes", "full"},
      // Needs no mount: the process's file size limit (SIGXFSZ ignored) makes the log's writes fail.
      {"a file size limit reached during the run", Fault::kFileSizeLimit, nullptr,
       "The store on disk refuses writes", "disk I/O error"},
      {"a read-only file system", Fault::kReadOnly, nullptr, "No store on disk", "Read-only file system"},
  };
  const std::vector<Held> held = HeldBy({"first", "second"});
  {
    auto host = Start("off");
    WalkUncached(*host);
    Stop(host);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder("qelmira-store-fault");
    ASSERT_TRUE(folder.Ok());
    const auto cacheDir = folder / "store";
    std::optional<Mount> mount;
    if (c.fault == Fault::kTmpfs) {
      mount.emplace(Mount::Tmpfs(folder.path(), c.tmpfsOptions));
    } else if (c.fault == Fault::kReadOnly) {
      // A store written in full by a run before, then bound read-only. (A folder's mode is no
      // way to make it read-only: the plugin makes its folder 0700 again, and root ignores modes.)
      auto writer = Start(cacheDir);
      AskAll(*writer, held);
      Stop(writer);
      ASSERT_GT(RecordsIn(cacheDir / kStoreFile), 0);
      mount.emplace(Mount::ReadOnly(cacheDir));
    }
    if (mount && !mount->Made()) {
      std::cout << c.name << ": skipped, " << mount->Why() << "\n";
      continue;
    }
    const auto ignored = ::signal(SIGXFSZ, SIG_IGN);  // inherited by the plugin's process
    auto host = Start(cacheDir);
    ::signal(SIGXFSZ, ignored);
    ASSERT_TRUE(host);
    if (c.fault == Fault::kFileSizeLimit) {
      // Beyond the log's first few pages, every write fails.
      struct rlimit limit {};
      ASSERT_EQ(::prlimit(host->Process().Pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
      limit.rlim_cur = 40'000;
      ASSERT_EQ(::prlimit(host->Process().Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    }
    EXPECT_EQ(AskAll(*host, held), 0U) << "nothing is held before the first walk";
    EXPECT_EQ(AskAll(*host, held), held.size()) << "all of it is held in memory";
    const std::string log = Stop(host);
    EXPECT_EQ(LinesWith(log, kWarnText), 1U) << log;
    const auto line = log.find(c.line);
    ASSERT_NE(line, std::string::npos) << log;
    const std::string lineText = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(lineText.find(c.because), std::string::npos) << lineText;
    std::cout << c.name << ": " << lineText << "\n";
  }
}

}  // namespace

namespace {

constexpr const char* kStoreFiles[] = {"store.sqlite", "store.sqlite-wal", "store.sqlite-shm"};

// What is done to the store's files between two runs: one file (or every one) removed,
// truncated, or with bytes flipped at random offsets.
struct Damage {
  std::string name;
  std::string file;  // empty: every file
  bool remove = false;
  std::optional<std::size_t> truncateTo;
  std::optional<double> keep;  // the share of each file kept: for every file at once
  int flips = 0;
  unsigned seed = 0;
};

std::string Apply(const Damage& damage, std::string bytes) {
  std::mt19937 random(damage.seed);
  if (damage.truncateTo) bytes.resize(std::min(bytes.size(), *damage.truncateTo));
  if (damage.keep) bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * *damage.keep));
  for (int i = 0; i < damage.flips && !bytes.empty(); ++i) {
    const std::size_t at = std::uniform_int_distribution<std::size_t>(0, bytes.size() - 1)(random);
    bytes[at] = static_cast<char>(bytes[at] ^ std::uniform_int_distribution(1, 255)(random));
  }
  return bytes;
}

// The cases for one file (or, when `file` is empty, for every file at once), seeded by the
// file's size: gone, empty or cut at random offsets; or 1, 8 or 64 bytes flipped.
std::vector<Damage> DamagesOf(const std::string& file, std::size_t size, bool flipped) {
  const std::string what = file.empty() ? "every file" : file;
  std::vector<Damage> damages;
  std::mt19937 offsets(static_cast<unsigned>(size));
  if (!flipped) {
    if (!file.empty()) {
      damages.push_back({.name = file + " removed", .file = file, .remove = true});
      damages.push_back({.name = file + " emptied", .file = file, .truncateTo = 0});
    }
    if (file.empty()) {
      for (const double keep : {0.3, 0.6, 0.9})
        damages.push_back({.name = "every file cut to " + std::to_string(keep), .keep = keep});
      return damages;
    }
    for (unsigned cut = 1; cut <= 3; ++cut) {
      const std::size_t at = std::uniform_int_distribution<std::size_t>(1, size - 1)(offsets);
      damages.push_back({.name = what + " cut at " + std::to_string(at), .file = file, .truncateTo = at});
    }
    return damages;
  }
  for (const int flips : {1, 8, 64}) {
    for (const unsigned seed : {1u, 2u}) {
      damages.push_back(
          {.name = what + ", " + std::to_string(flips) + " bytes flipped, seed " + std::to_string(seed),
           .file = file,
           .flips = flips,
           .seed = seed * 100 + static_cast<unsigned>(flips)});
    }
  }
  return damages;
}

// Which file is damaged (empty: every one), and whether cut or flipped.
using Target = std::tuple<std::string, bool>;
class DamagedStoreTest : public StoreTest, public ::testing::WithParamInterface<Target> {};

// The files as a killed process leaves them: the file with what a clean stop checkpointed into
// it, the write-ahead log with the records the next process wrote before it was killed, and the
// log's index. Each damaged copy is then run twice: the first run meets the damage, the second
// the file the first left. Every answer of both is an uncached walk's, no query fails, no run
// crashes or warns, and the file the runs leave passes SQLite's integrity check.
TEST_P(DamagedStoreTest, TruncatedOrFlippedFilesEndInACleanRebuild) {
  const std::vector<Held> early = HeldBy({"early"});
  const std::vector<Held> late = HeldBy({"late"});
  std::vector<Held> all = early;
  all.insert(all.end(), late.begin(), late.end());

  ScratchFolder made("qelmira-store-damage");
  ASSERT_TRUE(made.Ok());
  const auto original = made / "store";
  {
    auto host = Start(original);
    WalkUncached(*host);
    AskAll(*host, early);
    Stop(host);
  }
  const long long checkpointed = RecordsIn(original / kStoreFile);
  ASSERT_GE(checkpointed, static_cast<long long>(early.size()));
  {
    auto host = Start(original);
    AskAll(*host, late);
    const long long expected = checkpointed + static_cast<long long>(late.size());
    for (int wait = 0; wait < 1000 && RecordsIn(original / kStoreFile) < expected; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(RecordsIn(original / kStoreFile), expected);
    ASSERT_EQ(::kill(host->Process().Pid(), SIGKILL), 0);
    host->Stop(std::chrono::milliseconds(0));
  }
  std::map<std::string, std::string> files;
  for (const char* name : kStoreFiles) {
    files[name] = ReadFile(original / name);
    ASSERT_FALSE(files[name].empty()) << name;
  }

  const auto& [target, flipped] = GetParam();
  const std::vector<Damage> damages =
      DamagesOf(target, target.empty() ? files[kStoreFiles[0]].size() : files[target].size(), flipped);
  std::size_t setAside = 0, fromDisk = 0, walkedAgain = 0, afterwards = 0, answers = 0;
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    ScratchFolder folder("qelmira-store-damage");
    const auto cacheDir = folder / "store";
    std::filesystem::create_directory(cacheDir);
    std::filesystem::permissions(cacheDir, std::filesystem::perms::owner_all);
    for (const auto& [name, bytes] : files) {
      if (!damage.file.empty() && name != damage.file) {
        WriteFile(cacheDir / name, bytes);
      } else if (!damage.remove) {
        WriteFile(cacheDir / name, Apply(damage, bytes));
      }
    }
    std::vector<std::string> asideByFirst;
    for (int run = 0; run < 2; ++run) {
      auto host = Start(cacheDir);
      ASSERT_TRUE(host);
      const std::size_t refreshed = AskAll(*host, all);
      answers += all.size();
      if (run == 0) {
        fromDisk += refreshed;
        walkedAgain += all.size() - refreshed;
      } else {
        afterwards += refreshed;
      }
      const std::string log = Stop(host);
      EXPECT_EQ(LinesWith(log, kWarnText), 0U) << log;
      if (run == 0) {
        asideByFirst = SetAsideIn(cacheDir);
        setAside += asideByFirst.size();
      }
    }
    if (HasFailure()) break;
    // What the runs leave is a sound file: nothing more was set aside by the second run, and
    // SQLite finds nothing wrong in it.
    EXPECT_EQ(SetAsideIn(cacheDir), asideByFirst);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((cacheDir / kStoreFile).c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    char** table = nullptr;
    int rows = 0, columns = 0;
    ASSERT_EQ(sqlite3_get_table(db, "PRAGMA integrity_check", &table, &rows, &columns, nullptr), SQLITE_OK);
    EXPECT_EQ(rows, 1);
    EXPECT_STREQ(rows >= 1 ? table[1] : "", "ok");
    sqlite3_free_table(table);
    sqlite3_close(db);
  }
  std::cout << (target.empty() ? "every file" : target) << (flipped ? " flipped" : " cut") << ": "
            << damages.size() << " cases, " << setAside << " files set aside; first runs: " << fromDisk
            << " histories answered from disk, " << walkedAgain
            << " walked again; second runs: " << afterwards << " of " << damages.size() * all.size()
            << " from disk; " << answers << " answers checked against the uncached walk\n";
}

INSTANTIATE_TEST_SUITE_P(EveryFile, DamagedStoreTest,
                         ::testing::Combine(::testing::Values("store.sqlite", "store.sqlite-wal",
                                                              "store.sqlite-shm", ""),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           const std::string& file = std::get<0>(info.param);
                           const bool flipped = std::get<1>(info.param);
                           const std::string name = file.ends_with("-wal")   ? "Log"
                                                    : file.ends_with("-shm") ? "LogIndex"
                                                    : file.empty()           ? "EveryFile"
                                                                             : "Database";
                           return name + (flipped ? "Flipped" : "Cut");
                         });

// Two plugin processes on one folder, as two Grafana servers on one host: both read and write
// the store at once, over many data sources in threads of their own. Every answer is exact,
// neither logs a write it could not make, nothing is set aside, and a third process then
// answers every history from what the two left.
TEST_F(StoreTest, TwoProcessesShareOneFolder) {
  ScratchFolder folder("qelmira-store-shared");
  ASSERT_TRUE(folder.Ok());
  const auto cacheDir = folder / "store";
  {
    auto host = Start("off");
    WalkUncached(*host);
    Stop(host);
  }
  std::vector<Held> held;
  for (int source = 0; source < 16; ++source) {
    for (const auto& history : HeldBy({"shared-" + std::to_string(source)})) held.push_back(history);
  }
  std::unique_ptr<hostsim::HostSimulator> hosts[2] = {Start(cacheDir), Start(cacheDir)};
  ASSERT_TRUE(hosts[0] && hosts[1]);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int process = 0; process < 2; ++process) {
    for (int thread = 0; thread < 3; ++thread) {
      threads.emplace_back([&, process, thread] {
        std::vector<Held> order = held;
        std::mt19937 random(static_cast<unsigned>(process * 10 + thread));
        std::ranges::shuffle(order, random);
        for (const auto& [uid, character] : order) {
          const auto reply = Query(hosts[process]->Connection(), SourceOf(uid), character->id);
          const auto& expected = walked_[character->id];
          const bool same = reply.error.empty() && reply.decoded.size() == 1 && reply.decoded[0] &&
                            reply.decoded[0]->fields.size() == expected.decoded[0]->fields.size() &&
                            std::ranges::equal(reply.decoded[0]->fields, expected.decoded[0]->fields,
                                               [](const auto& left, const auto& right) {
                                                 return left.values == right.values;
                                               });
          if (!same) ++wrong;
        }
      });
    }
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  for (auto& host : hosts) {
    const std::string log = Stop(host);
    EXPECT_EQ(LinesWith(log, kWarnText), 0U) << log;
  }
  EXPECT_TRUE(SetAsideIn(cacheDir).empty());
  auto third = Start(cacheDir);
  EXPECT_EQ(AskAll(*third, held), held.size()) << "every history from disk";
  Stop(third);
  std::cout << "two processes: " << 2 * 3 * held.size() << " answers at once, then " << held.size()
            << " from disk in a third\n";
}

}  // namespace
