#include "pkg/store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace store {
namespace {

// Stamped into the file's header, so that a SQLite file of another program is told from ours.
constexpr std::int32_t kApplicationId = 0x516c6d53;
// What a record costs beside its texts and blob: its row header, the key's index entry and the
// numbers (measured by the benchmark, rounded up).
constexpr std::uint64_t kRecordOverhead = 64;
// Last-use updates waiting for the writer; past it a read's update is forgotten (it only orders
// eviction).
constexpr std::size_t kMaxTouches = 4096;
// Tries of a batch that found the file locked by another process for the whole busy timeout.
constexpr int kBusyTries = 3;
// A reader waits no longer than this for a lock (in WAL mode only another process's recovery
// of the log holds one against readers): reads are on the caller's path.
constexpr std::chrono::milliseconds kReadBusyTimeout{100};
// Past it SQLite truncates the write-ahead log after a checkpoint, so that a big write does not
// leave a big log behind.
constexpr std::int64_t kJournalSizeLimit = 8 << 20;

using Clock = std::chrono::system_clock;

// A failure of the file. `corrupt`: SQLite found it no sound database of this store's schema,
// so it is set aside; otherwise the folder or the disk is at fault and the file is left alone.
struct Failure {
  std::string message;
  bool corrupt = false;
  bool busy = false;
  int code = SQLITE_OK;  // SQLite's extended result code, when SQLite failed
};
template <class T = void>
using Outcome = std::expected<T, Failure>;

std::unexpected<Failure> Corrupt(std::string message) {
  return std::unexpected(Failure{.message = std::move(message), .corrupt = true});
}
std::unexpected<Failure> Refused(std::string message) {
  return std::unexpected(Failure{.message = std::move(message)});
}

std::unexpected<Failure> SqlFailure(sqlite3* db, int code, std::string_view what) {
  const int primary = code & 0xff;
  std::string text(what);
  text += ": ";
  text += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return std::unexpected(Failure{.message = std::move(text),
                                 .corrupt = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB,
                                 .busy = primary == SQLITE_BUSY || primary == SQLITE_LOCKED,
                                 .code = code});
}

std::string SystemText(int error) { return std::system_category().message(error); }

struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, CloseConnection>;
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Outcome<Statement> Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &raw, nullptr);
  Statement statement(raw);
  // A file with our header but not our tables is as foreign as any other.
  if (code == SQLITE_ERROR)
    return Corrupt(std::string("the file lacks the store's tables: ") + sqlite3_errmsg(db));
  if (code != SQLITE_OK) return SqlFailure(db, code, "prepare");
  return statement;
}

Outcome<> Execute(sqlite3* db, const char* sql, std::string_view what) {
  const int code = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return SqlFailure(db, code, what);
  return {};
}

// The first column of the first row of `sql` as text; empty when there is no row.
Outcome<std::string> QueryText(sqlite3* db, const char* sql) {
  auto statement = Prepare(db, sql);
  if (!statement) return std::unexpected(statement.error());
  const int code = sqlite3_step(statement->get());
  if (code == SQLITE_DONE) return std::string();
  if (code != SQLITE_ROW) return SqlFailure(db, code, sql);
  const auto* text = sqlite3_column_text(statement->get(), 0);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

void BindText(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string_view ColumnText(sqlite3_stmt* statement, int index) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  return text == nullptr ? std::string_view()
                         : std::string_view(text, sqlite3_column_bytes(statement, index));
}

std::string_view ColumnBlob(sqlite3_stmt* statement, int index) {
  const auto* blob = static_cast<const char*>(sqlite3_column_blob(statement, index));
  return blob == nullptr ? std::string_view()
                         : std::string_view(blob, sqlite3_column_bytes(statement, index));
}

// zlib's CRC-32 of every field that identifies or is the record, each after its length, so that
// a byte flipped anywhere in the row (or an index that points at another row) is caught.
std::int64_t Checksum(std::string_view space, std::string_view key, std::string_view check,
                      std::string_view blob, std::int64_t written) {
  uLong crc = crc32_z(0, nullptr, 0);
  const auto add = [&crc](std::string_view bytes) {
    const std::uint64_t size = bytes.size();
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(&size), sizeof size);
    // zlib takes a null buffer for "start again", as an empty view may have.
    if (!bytes.empty()) crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  };
  add(space);
  add(key);
  add(check);
  add(blob);
  crc = crc32_z(crc, reinterpret_cast<const Bytef*>(&written), sizeof written);
  return static_cast<std::int64_t>(crc);
}

std::uint64_t RecordBytes(std::string_view space, std::string_view key, std::string_view check,
                          std::string_view blob) {
  return kRecordOverhead + space.size() + key.size() + check.size() + blob.size();
}

std::int64_t Millis(Clock::time_point when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}
Clock::time_point FromMillis(std::int64_t millis) {
  return Clock::time_point(std::chrono::milliseconds(millis));
}

// "20261218T174512.345Z": when a file was set aside, in UTC, sortable.
std::string Stamp(Clock::time_point when) {
  const std::time_t seconds = Clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &parts);
  const auto millis = Millis(when) % 1000;
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%03dZ", static_cast<int>(millis < 0 ? 0 : millis));
  return std::string(text, length) + tail;
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};

// Makes the store's file, or takes the one there, as the process's own regular file of mode
// 0600 whatever the umask. The file's write-ahead log and shared memory take its mode (SQLite
// gives them the database's).
Outcome<FileId> PrepareFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return Refused("the file " + path.string() + " is a symbolic link");
    return Refused("cannot open " + path.string() + ": " + SystemText(error));
  }
  struct stat status {};
  std::string problem;
  if (::fstat(fd, &status) != 0) {
    problem = "cannot look at " + path.string() + ": " + SystemText(errno);
  } else if (!S_ISREG(status.st_mode)) {
    problem = path.string() + " is not a regular file";
  } else if (status.st_uid != ::geteuid()) {
    problem = "the file " + path.string() + " belongs to uid " + std::to_string(status.st_uid) +
              ", not to this process's uid " + std::to_string(::geteuid());
  } else if ((status.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    problem = "cannot make " + path.string() + " private: " + SystemText(errno);
  }
  ::close(fd);
  if (!problem.empty()) return Refused(std::move(problem));
  return FileId{.device = status.st_dev, .inode = status.st_ino};
}

Outcome<Connection> Connect(const std::filesystem::path& path, std::chrono::milliseconds busyTimeout) {
  sqlite3* raw = nullptr;
  const int code = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  Connection db(raw);
  if (code != SQLITE_OK) return SqlFailure(raw, code, "open " + path.string());
  sqlite3_busy_timeout(raw, static_cast<int>(busyTimeout.count()));
  // The file may come from anywhere: no SQL may alter its structure, and nothing it declares
  // (triggers, views, functions in its schema) runs.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  // Temporary files would go where TMPDIR says; the store keeps them in memory instead.
  // cell_size_check makes SQLite test every page's cells as it reads them. The page size and
  // auto-vacuum take effect only in a file still empty, and in that order: pages of 16 KB make
  // a 2 MB blob a chain of 128 reads rather than 512.
  const std::string settings =
      "PRAGMA temp_store=MEMORY; PRAGMA cell_size_check=ON; PRAGMA synchronous=NORMAL;"
      "PRAGMA page_size=16384; PRAGMA auto_vacuum=INCREMENTAL; PRAGMA journal_size_limit=" +
      std::to_string(kJournalSizeLimit) + ";";
  if (auto set = Execute(raw, settings.c_str(), "settings"); !set) return std::unexpected(set.error());
  return db;
}

// Write-ahead logging, once the file is known to be the store's: a foreign file set aside is
// kept exactly as it was found. Switching a new file to it takes the file whole, and SQLite
// answers "locked" at once, without waiting, when another process holds a lock on it then
// (two processes making the store together): it is tried again until `patience` has passed.
Outcome<> UseWriteAheadLog(sqlite3* db, const std::filesystem::path& path,
                           std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto mode = QueryText(db, "PRAGMA journal_mode=WAL");
  for (auto pause = std::chrono::milliseconds(1);
       !mode && mode.error().busy && std::chrono::steady_clock::now() < deadline;
       pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    std::this_thread::sleep_for(pause);
    mode = QueryText(db, "PRAGMA journal_mode=WAL");
  }
  if (!mode) return std::unexpected(mode.error());
  if (*mode != "wal")
    return Refused("the file system of " + path.string() + " cannot hold a write-ahead log");
  return {};
}

// Makes the store's tables in an empty file, or checks that the file holds them.
Outcome<> CheckSchema(sqlite3* db) {
  // One statement, so that the three are read from one state of the file: read one by one,
  // they could straddle another process's making of the tables and look like a foreign file.
  const auto layout = [db]() -> Outcome<std::array<std::int64_t, 3>> {
    auto statement =
        Prepare(db,
                "SELECT (SELECT application_id FROM pragma_application_id),"
                " (SELECT user_version FROM pragma_user_version), (SELECT count(*) FROM sqlite_schema)");
    if (!statement) return std::unexpected(statement.error());
    const int code = sqlite3_step(statement->get());
    if (code != SQLITE_ROW) return SqlFailure(db, code, "the file's layout");
    return std::array<std::int64_t, 3>{sqlite3_column_int64(statement->get(), 0),
                                       sqlite3_column_int64(statement->get(), 1),
                                       sqlite3_column_int64(statement->get(), 2)};
  };
  auto found = layout();
  if (!found) return std::unexpected(found.error());
  if (*found == std::array<std::int64_t, 3>{0, 0, 0}) {
    // Another process may be making it at the same moment: look again under the write lock.
    if (auto begun = Execute(db, "BEGIN IMMEDIATE", "begin"); !begun) return begun;
    found = layout();
    if (found && *found == std::array<std::int64_t, 3>{0, 0, 0}) {
      const std::string create =
          "CREATE TABLE records(space TEXT NOT NULL, key TEXT NOT NULL, check_value TEXT NOT NULL,"
          " blob BLOB NOT NULL, checksum INTEGER NOT NULL, size INTEGER NOT NULL, written INTEGER NOT NULL,"
          " used INTEGER NOT NULL, PRIMARY KEY (space, key));"
          "CREATE INDEX records_by_use ON records(used);"
          "PRAGMA application_id=" +
          std::to_string(kApplicationId) + "; PRAGMA user_version=" + std::to_string(kSchemaVersion) + ";";
      if (auto made = Execute(db, create.c_str(), "create the tables"); !made) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return made;
      }
      found = layout();
    }
    if (auto committed = Execute(db, "COMMIT", "commit"); !committed) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return committed;
    }
    if (!found) return std::unexpected(found.error());
  }
  const auto [application, version, objects] = *found;
  if (application != kApplicationId) {
    return Corrupt("the file is not this store's (application id " + std::to_string(application) + ")");
  }
  if (version != kSchemaVersion) {
    return Corrupt("the file has schema version " + std::to_string(version) + ", not " +
                   std::to_string(kSchemaVersion));
  }
  return {};
}

// SQLite's check of every page of the file and of its indexes against the rows: quick_check
// alone passes a key index that has lost entries, and then a put of such a key adds a second row
// beside the one reads still find. Its cost grows with the file, so the writer thread runs it
// after the open. Until then every record read is still checked by its checksum.
Outcome<> CheckFile(sqlite3* db) {
  auto checked = QueryText(db, "PRAGMA integrity_check");
  if (!checked) return std::unexpected(checked.error());
  if (*checked != "ok") return Corrupt("integrity_check: " + *checked);
  return {};
}

struct Op {
  // kDrop: the erase of a record as it was read (its check value and checksum), which leaves
  // alone one that another process (or a later put) has written since.
  enum class Kind { kPut, kErase, kDrop };
  Kind kind = Kind::kPut;
  std::string space;
  std::string key;
  std::string check;
  std::string blob;
  std::int64_t when = 0;
  std::int64_t checksum = 0;  // kDrop
};

using Touches = std::map<std::pair<std::string, std::string>, std::int64_t>;

}  // namespace

struct Store::State {
  std::filesystem::path folder;
  std::filesystem::path file;
  Options options;

  // The reader's connection, used by any thread that reads, one at a time.
  std::mutex readMutex;
  Connection reader;
  Statement select;

  // The writer's connection, used by Open and then the writer thread only.
  Connection writer;
  Statement upsert;
  Statement erase;
  Statement drop;
  Statement touch;
  Statement total;
  Statement oldest;
  Statement remove;
  FileId fileId;

  std::mutex mutex;
  std::condition_variable wake;  // work for the writer
  std::condition_variable idle;  // the writer has nothing queued
  std::deque<Op> queue;
  std::size_t queuedBytes = 0;
  std::deque<Op> inFlight;  // the batch being written: still what reads must see
  Touches touches;
  bool writing = false;
  std::atomic<bool> stopping{false};  // changed under the mutex, read by the writer outside it
  bool ended = false;
  bool rebuildWanted = false;
  bool checkWanted = true;  // the file's integrity_check, the writer's first task
  std::optional<std::string> trouble;
  std::thread thread;

  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> evicted{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> setAside{0};

  std::int64_t Now() const { return Millis(options.now ? options.now() : Clock::now()); }

  void CloseConnections() {
    {
      std::lock_guard lock(readMutex);
      select.reset();
      reader.reset();
    }
    upsert.reset();
    erase.reset();
    drop.reset();
    touch.reset();
    total.reset();
    oldest.reset();
    remove.reset();
    writer.reset();
  }

  // Opens both connections on the file, checking it; on failure leaves none open.
  Outcome<> OpenFile() {
    auto outcome = [this]() -> Outcome<> {
      auto id = PrepareFile(file);
      if (!id) return std::unexpected(id.error());
      fileId = *id;
      auto db = Connect(file, options.busyTimeout);
      if (!db) return std::unexpected(db.error());
      writer = std::move(*db);
      if (auto checked = CheckSchema(writer.get()); !checked) return checked;
      if (auto logged = UseWriteAheadLog(writer.get(), file, options.busyTimeout); !logged) return logged;
      const std::pair<Statement*, const char*> statements[] = {
          {&upsert,
           "INSERT INTO records(space, key, check_value, blob, checksum, size, written, used)"
           " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT (space, key) DO UPDATE SET"
           " check_value = excluded.check_value, blob = excluded.blob, checksum = excluded.checksum,"
           " size = excluded.size, written = excluded.written, used = excluded.used"},
          {&erase, "DELETE FROM records WHERE space = ?1 AND key = ?2"},
          {&drop, "DELETE FROM records WHERE space = ?1 AND key = ?2 AND check_value = ?3 AND checksum = ?4"},
          {&touch, "UPDATE records SET used = ?3 WHERE space = ?1 AND key = ?2 AND used < ?3"},
          {&total, "SELECT total(size) FROM records"},
          {&oldest, "SELECT rowid, size FROM records ORDER BY used, rowid LIMIT 64"},
          {&remove, "DELETE FROM records WHERE rowid = ?1"},
      };
      for (const auto& [statement, sql] : statements) {
        auto prepared = Prepare(writer.get(), sql);
        if (!prepared) return std::unexpected(prepared.error());
        *statement = std::move(*prepared);
      }
      auto readerDb = Connect(file, std::min(options.busyTimeout, kReadBusyTimeout));
      if (!readerDb) return std::unexpected(readerDb.error());
      if (auto logged = UseWriteAheadLog(readerDb->get(), file, options.busyTimeout); !logged) return logged;
      auto prepared = Prepare(readerDb->get(),
                              "SELECT space, key, check_value, blob, checksum, written FROM records"
                              " WHERE space = ?1 AND key = ?2");
      if (!prepared) return std::unexpected(prepared.error());
      std::lock_guard lock(readMutex);
      reader = std::move(*readerDb);
      select = std::move(*prepared);
      return {};
    }();
    if (!outcome) {
      CloseConnections();
      // Before the file is known to be the store's, SQLite's plain errors ("unsupported file
      // format", a schema it cannot parse) say the file is not one it can use, as does a plain
      // "readonly" once the file was opened for writing: its header forbids writes.
      const int code = outcome.error().code;
      const int primary = code & 0xff;
      if (primary == SQLITE_ERROR || primary == SQLITE_FORMAT || primary == SQLITE_SCHEMA ||
          code == SQLITE_READONLY) {
        outcome.error().corrupt = true;
      }
    }
    return outcome;
  }

  // Renames the file beside itself (keeping only the latest file set aside) unless another
  // process has done so already and made a new one.
  void SetAside() {
    CloseConnections();
    ++setAside;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0 || status.st_dev != fileId.device ||
        status.st_ino != fileId.inode) {
      return;
    }
    const std::string prefix = std::string(kFileName) + ".corrupt-";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove(entry.path(), error);
    }
    const std::filesystem::path aside = folder / (prefix + Stamp(Clock::now()));
    if (::rename(file.c_str(), aside.c_str()) != 0) ::unlink(file.c_str());
    for (const char* companion : {"-wal", "-shm"}) ::unlink((file.string() + companion).c_str());
  }

  // After a failure that says the file is corrupt: a new file in its place.
  void Rebuild() {
    SetAside();
    if (auto opened = OpenFile(); !opened) Report("the new file: " + opened.error().message);
  }

  void Report(const std::string& reason) {
    std::function<void(const std::string&)> notify;
    {
      std::lock_guard lock(mutex);
      if (trouble) return;
      trouble = reason;
      notify = options.onTrouble;
    }
    if (notify) notify(reason);
  }

  Outcome<> Step(sqlite3_stmt* statement, std::string_view what) {
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (code != SQLITE_DONE && code != SQLITE_ROW) return SqlFailure(writer.get(), code, what);
    return {};
  }

  // Deletes the least recently used records until the rest fit the bound.
  Outcome<std::uint64_t> Evict() {
    sqlite3_stmt* sum = total.get();
    int code = sqlite3_step(sum);
    if (code != SQLITE_ROW) {
      sqlite3_reset(sum);
      return SqlFailure(writer.get(), code, "size");
    }
    auto held = static_cast<std::uint64_t>(sqlite3_column_double(sum, 0));
    sqlite3_reset(sum);
    std::uint64_t count = 0;
    while (held > options.maxBytes) {
      std::vector<std::pair<std::int64_t, std::uint64_t>> rows;
      sqlite3_stmt* list = oldest.get();
      while ((code = sqlite3_step(list)) == SQLITE_ROW) {
        rows.emplace_back(sqlite3_column_int64(list, 0),
                          static_cast<std::uint64_t>(sqlite3_column_int64(list, 1)));
      }
      sqlite3_reset(list);
      if (code != SQLITE_DONE) return SqlFailure(writer.get(), code, "evict");
      if (rows.empty()) break;
      for (const auto& [row, size] : rows) {
        if (held <= options.maxBytes) break;
        sqlite3_bind_int64(remove.get(), 1, row);
        if (auto removed = Step(remove.get(), "evict"); !removed) return std::unexpected(removed.error());
        held -= std::min(held, size);
        ++count;
      }
    }
    if (count > 0) {
      if (auto vacuumed = Execute(writer.get(), "PRAGMA incremental_vacuum", "vacuum"); !vacuumed) {
        return std::unexpected(vacuumed.error());
      }
    }
    return count;
  }

  // One transaction: every op of the batch, the reads' last-use times, then eviction.
  Outcome<std::uint64_t> WriteOnce(const std::deque<Op>& ops, const Touches& used) {
    if (!writer) return Refused("the store has no usable file");
    sqlite3* db = writer.get();
    if (auto begun = Execute(db, "BEGIN IMMEDIATE", "begin"); !begun) return std::unexpected(begun.error());
    auto body = [&]() -> Outcome<std::uint64_t> {
      for (const Op& op : ops) {
        if (op.kind == Op::Kind::kErase) {
          BindText(erase.get(), 1, op.space);
          BindText(erase.get(), 2, op.key);
          if (auto done = Step(erase.get(), "erase"); !done) return std::unexpected(done.error());
          continue;
        }
        if (op.kind == Op::Kind::kDrop) {
          BindText(drop.get(), 1, op.space);
          BindText(drop.get(), 2, op.key);
          BindText(drop.get(), 3, op.check);
          sqlite3_bind_int64(drop.get(), 4, op.checksum);
          if (auto done = Step(drop.get(), "drop"); !done) return std::unexpected(done.error());
          continue;
        }
        sqlite3_stmt* put = upsert.get();
        BindText(put, 1, op.space);
        BindText(put, 2, op.key);
        BindText(put, 3, op.check);
        sqlite3_bind_blob64(put, 4, op.blob.data(), op.blob.size(), SQLITE_STATIC);
        sqlite3_bind_int64(put, 5, Checksum(op.space, op.key, op.check, op.blob, op.when));
        sqlite3_bind_int64(put, 6,
                           static_cast<std::int64_t>(RecordBytes(op.space, op.key, op.check, op.blob)));
        sqlite3_bind_int64(put, 7, op.when);
        if (auto done = Step(put, "write"); !done) return std::unexpected(done.error());
      }
      for (const auto& [where, when] : used) {
        BindText(touch.get(), 1, where.first);
        BindText(touch.get(), 2, where.second);
        sqlite3_bind_int64(touch.get(), 3, when);
        if (auto done = Step(touch.get(), "last use"); !done) return std::unexpected(done.error());
      }
      return Evict();
    }();
    if (body) {
      if (auto committed = Execute(db, "COMMIT", "commit"); !committed)
        body = std::unexpected(committed.error());
    }
    if (!body && sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return body;
  }

  void Write(const std::deque<Op>& ops, const Touches& used) {
    std::uint64_t puts = 0;
    for (const Op& op : ops) puts += op.kind == Op::Kind::kPut ? 1 : 0;
    auto outcome = WriteOnce(ops, used);
    for (int tries = 1; !outcome && outcome.error().busy && tries < kBusyTries && !stopping; ++tries) {
      outcome = WriteOnce(ops, used);
    }
    if (!outcome && outcome.error().corrupt) {
      Rebuild();
      outcome = WriteOnce(ops, used);
    }
    if (outcome) {
      written += puts;
      evicted += *outcome;
      return;
    }
    failed += puts;
    Report(outcome.error().message);
  }

  static void Run(const std::shared_ptr<State>& self) {
    State& state = *self;
    std::unique_lock lock(state.mutex);
    for (;;) {
      state.wake.wait(lock, [&] {
        return state.stopping || state.rebuildWanted || state.checkWanted || !state.queue.empty() ||
               !state.touches.empty();
      });
      if (state.checkWanted) {
        state.checkWanted = false;
        lock.unlock();
        if (state.writer) {
          if (auto checked = CheckFile(state.writer.get()); !checked && checked.error().corrupt)
            state.Rebuild();
        }
        lock.lock();
        state.idle.notify_all();
        continue;
      }
      if (state.rebuildWanted) {
        state.rebuildWanted = false;
        lock.unlock();
        state.Rebuild();
        lock.lock();
        state.idle.notify_all();
        continue;
      }
      if (state.queue.empty() && state.touches.empty()) {
        if (state.stopping) break;
        continue;
      }
      state.inFlight.swap(state.queue);
      state.queuedBytes = 0;
      Touches used;
      used.swap(state.touches);
      state.writing = true;
      lock.unlock();
      state.Write(state.inFlight, used);
      lock.lock();
      state.inFlight.clear();
      state.writing = false;
      state.idle.notify_all();
    }
    state.ended = true;
    state.idle.notify_all();
  }

  // The latest queued or in-flight op on (space, key).
  const Op* PendingLocked(std::string_view space, std::string_view key) const {
    for (const auto* ops : {&queue, &inFlight}) {
      for (auto op = ops->rbegin(); op != ops->rend(); ++op) {
        if (op->space == space && op->key == key) return &*op;
      }
    }
    return nullptr;
  }

  // Queues `op`, or drops it when the queue is full; a later write of a record replaces one
  // still waiting.
  bool EnqueueLocked(Op op) {
    for (auto& waiting : queue) {
      if (waiting.space != op.space || waiting.key != op.key) continue;
      // What is waiting was asked after the record was read: it decides.
      if (op.kind == Op::Kind::kDrop) return true;
      if (queuedBytes - waiting.blob.size() + op.blob.size() > options.queueBytes) return false;
      queuedBytes = queuedBytes - waiting.blob.size() + op.blob.size();
      waiting = std::move(op);
      return true;
    }
    if (queue.size() >= options.queueRecords || queuedBytes + op.blob.size() > options.queueBytes)
      return false;
    queuedBytes += op.blob.size();
    queue.push_back(std::move(op));
    wake.notify_one();
    return true;
  }
};

backend::Result<std::shared_ptr<Store>> Store::Open(const std::filesystem::path& folder, Options options) {
  auto state = std::make_shared<State>();
  state->folder = folder;
  state->file = folder / kFileName;
  state->options = std::move(options);
  auto opened = state->OpenFile();
  if (!opened && opened.error().corrupt) {
    state->SetAside();
    opened = state->OpenFile();
  }
  if (!opened) return backend::Fail("the store " + state->file.string() + ": " + opened.error().message);
  state->thread = std::thread(&State::Run, state);
  return std::shared_ptr<Store>(new Store(std::move(state)));
}

Store::Store(std::shared_ptr<State> state) : state_(std::move(state)) {}

Store::~Store() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_one();
  }
  if (state_->thread.joinable()) state_->thread.detach();
}

bool Store::Put(std::string_view space, std::string_view key, std::string check, std::string blob) {
  State& state = *state_;
  if (RecordBytes(space, key, check, blob) > state.options.maxBytes) {
    ++state.dropped;
    return false;
  }
  Op op{.kind = Op::Kind::kPut,
        .space = std::string(space),
        .key = std::string(key),
        .check = std::move(check),
        .blob = std::move(blob),
        .when = state.Now()};
  std::lock_guard lock(state.mutex);
  if (state.stopping || !state.EnqueueLocked(std::move(op))) {
    ++state.dropped;
    return false;
  }
  return true;
}

void Store::Erase(std::string_view space, std::string_view key) {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  // A full queue forgets the erase: the record read next is checked again.
  if (!state.stopping)
    state.EnqueueLocked(Op{.kind = Op::Kind::kErase, .space = std::string(space), .key = std::string(key)});
}

std::optional<Found> Store::Get(std::string_view space, std::string_view key, std::string_view check) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (const Op* pending = state.PendingLocked(space, key)) {
      if (pending->kind != Op::Kind::kPut || pending->check != check) return std::nullopt;
      return Found{.blob = pending->blob, .written = FromMillis(pending->when)};
    }
  }
  enum class Read { kFound, kAbsent, kMismatch, kDamaged, kMisplaced, kCorrupt };
  Read outcome = Read::kAbsent;
  std::optional<Found> found;
  // The check value and checksum of a record that failed its check, to drop it as it was read.
  std::string readCheck;
  std::int64_t readChecksum = 0;
  {
    std::lock_guard lock(state.readMutex);
    if (!state.reader) return std::nullopt;
    sqlite3_stmt* select = state.select.get();
    BindText(select, 1, space);
    BindText(select, 2, key);
    const int code = sqlite3_step(select);
    if (code == SQLITE_ROW) {
      const std::string_view storedCheck = ColumnText(select, 2);
      const std::string_view blob = ColumnBlob(select, 3);
      const std::int64_t written = sqlite3_column_int64(select, 5);
      readCheck = storedCheck;
      readChecksum = sqlite3_column_int64(select, 4);
      if (ColumnText(select, 0) != space || ColumnText(select, 1) != key) {
        outcome = Read::kMisplaced;  // the key's index leads to another row
      } else if (storedCheck != check) {
        outcome = Read::kMismatch;
      } else if (readChecksum != Checksum(space, key, check, blob, written)) {
        outcome = Read::kDamaged;
      } else {
        outcome = Read::kFound;
        found = Found{.blob = std::string(blob), .written = FromMillis(written)};
      }
    } else if (code != SQLITE_DONE) {
      const int primary = code & 0xff;
      if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) outcome = Read::kCorrupt;
    }
    sqlite3_reset(select);
    sqlite3_clear_bindings(select);
  }
  switch (outcome) {
    case Read::kFound: {
      std::lock_guard lock(state.mutex);
      if (state.touches.size() < kMaxTouches && !state.stopping) {
        state.touches[{std::string(space), std::string(key)}] = state.Now();
        state.wake.notify_one();
      }
      break;
    }
    case Read::kMisplaced:
      ++state.rejected;
      Erase(space, key);
      break;
    case Read::kDamaged:
      ++state.rejected;
      [[fallthrough]];
    case Read::kMismatch: {
      // Dropped as it was read: a record another process has put since (of this layout, or
      // of its own) stays, and so does a put of this process still queued, which replaces it.
      std::lock_guard lock(state.mutex);
      if (!state.stopping) {
        state.EnqueueLocked(Op{.kind = Op::Kind::kDrop,
                               .space = std::string(space),
                               .key = std::string(key),
                               .check = std::move(readCheck),
                               .checksum = readChecksum});
      }
      break;
    }
    case Read::kCorrupt: {
      std::lock_guard lock(state.mutex);
      state.rebuildWanted = true;
      state.wake.notify_one();
      break;
    }
    case Read::kAbsent:
      break;
  }
  return found;
}

void Store::Flush() {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.idle.wait(lock, [&] {
    return state.ended || (state.queue.empty() && state.touches.empty() && !state.writing &&
                           !state.rebuildWanted && !state.checkWanted);
  });
}

void Store::Close() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_one();
  }
  if (state_->thread.joinable()) state_->thread.join();
  // The last connection to close checkpoints the log into the file and removes it.
  state_->CloseConnections();
}

Stats Store::Statistics() const {
  const State& state = *state_;
  return {.written = state.written,
          .dropped = state.dropped,
          .failed = state.failed,
          .evicted = state.evicted,
          .rejected = state.rejected,
          .setAside = state.setAside};
}

std::optional<std::string> Store::Trouble() const {
  std::lock_guard lock(state_->mutex);
  return state_->trouble;
}

const std::filesystem::path& Store::File() const { return state_->file; }

}  // namespace store
