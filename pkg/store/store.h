#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/result.h"

// Records kept on disk between runs of the process, in one SQLite file of a folder the process
// alone owns. It knows nothing of what the records mean: each cache serializes its own.
namespace store {

inline constexpr std::uint64_t kDefaultMaxBytes = 512ull << 20;
// The file's name inside the folder, and the layout of its tables: a file of another layout is
// set aside and a new one made.
inline constexpr std::string_view kFileName = "store.sqlite";
inline constexpr int kSchemaVersion = 1;

// A record as read back: its blob, exactly as it was put, and when it was put.
struct Found {
  std::string blob;
  std::chrono::system_clock::time_point written;
};

// What the store has done since it was opened; every figure only grows.
struct Stats {
  std::uint64_t written = 0;   // records that reached the file
  std::uint64_t dropped = 0;   // puts refused without trying the disk: queue full, too large, closed
  std::uint64_t failed = 0;    // records the disk refused (full, read-only, busy too long, I/O errors)
  std::uint64_t evicted = 0;   // records removed to keep under the size bound
  std::uint64_t rejected = 0;  // records read and thrown away: their checksum did not match
  std::uint64_t setAside = 0;  // files set aside as corrupt or foreign, a new one made
};

class Store {
 public:
  struct Options {
    // The most bytes the records may take together (blob, key, check value and a fixed overhead
    // each); the least recently used go first.
    std::uint64_t maxBytes = kDefaultMaxBytes;
    // Writes waiting for the writer thread: past either bound, a put is dropped.
    std::size_t queueRecords = 256;
    std::size_t queueBytes = 64u << 20;
    // How long a connection waits for another's lock (another process sharing the folder).
    std::chrono::milliseconds busyTimeout{2000};
    std::function<std::chrono::system_clock::time_point()> now;  // empty: the system clock
    // Called once, from the writer thread, the first time the disk refuses a write: the reason,
    // for one warn line. Later failures are only counted.
    std::function<void(const std::string& reason)> onTrouble;
  };

  // Opens (or makes) the store's file in `folder`, which the caller has checked (PrepareFolder).
  // A file that is corrupt, truncated, foreign or of another schema version is set aside beside
  // itself as "<name>.corrupt-<UTC time>" and a new one made: its header and schema at once,
  // its pages (SQLite's integrity_check) by the writer thread as its first task. Fails, with the reason, only
  // when no usable file can be had (read-only folder, disk full, a file not owned by the process).
  static backend::Result<std::shared_ptr<Store>> Open(const std::filesystem::path& folder, Options options);

  // Does not wait on disk: the writer thread finishes what is queued on its own, and a write it
  // has not made when the process ends is lost whole (each batch is one transaction).
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Queues a write that replaces the record of (space, key); never waits on disk. False when
  // the put was dropped (counted in Stats::dropped).
  bool Put(std::string_view space, std::string_view key, std::string check, std::string blob);
  void Erase(std::string_view space, std::string_view key);

  // The record of (space, key) if its check value is `check` and its checksum holds; none
  // otherwise, or on any failure of the file. A record whose check value differs or whose
  // checksum fails is dropped as it was read (one written since, by this process or another,
  // stays), and a corrupt file is set aside by the writer thread. Reads what is queued before
  // the file.
  std::optional<Found> Get(std::string_view space, std::string_view key, std::string_view check);

  // Waits until every write queued before the call is on disk or has failed (tests, benchmarks).
  void Flush();
  // Flushes, stops the writer thread and closes the file; later puts are dropped and reads find
  // nothing. For an orderly shutdown.
  void Close();

  Stats Statistics() const;
  // The first write failure's reason, if any.
  std::optional<std::string> Trouble() const;
  const std::filesystem::path& File() const;

  struct State;

 private:
  explicit Store(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace store
