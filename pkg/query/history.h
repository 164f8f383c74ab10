#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/result.h"
#include "backend/types.h"
#include "models/instant.h"
#include "models/records.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/query/paging.h"

namespace store {
class Store;
}

// Activity histories as the frame reads them, and the cache that keeps what earlier walks read
// so that a later query asks only for what is new.
namespace query {

// The index of a stat id among the ids held values are kept by: the ids of every page's values
// first, in a fixed order, then the others in the order the process met them. Indices are the
// process's own: what is kept elsewhere keeps ids.
std::size_t StatIndexOf(std::string_view id);
std::optional<std::size_t> FindStatIndex(std::string_view id);  // none: never met
std::string StatIdAt(std::size_t index);

// A display text as held: pages show few distinct ones ("Yes", "Victory", "12m 30s"), so each is
// kept once for the process and a held game points at it, for as long as some held game does: a
// reply of texts never seen before cannot make the process keep more than what it holds. Reads as
// the text itself.
class HeldText {
 public:
  HeldText() = default;
  HeldText(std::string_view text);  // NOLINT(google-explicit-constructor): a text is a held text
  HeldText(const std::string& text) : HeldText(std::string_view(text)) {}  // NOLINT
  HeldText(const char* text) : HeldText(std::string_view(text)) {}         // NOLINT
  HeldText(const HeldText& other) noexcept : entry_(other.entry_) { Retain(); }
  HeldText(HeldText&& other) noexcept : entry_(std::exchange(other.entry_, Empty())) {}
  HeldText& operator=(const HeldText& other) noexcept {
    other.Retain();
    Release();
    entry_ = other.entry_;
    return *this;
  }
  HeldText& operator=(HeldText&& other) noexcept {
    if (this != &other) {
      Release();
      entry_ = std::exchange(other.entry_, Empty());
    }
    return *this;
  }
  ~HeldText() { Release(); }

  const std::string& str() const { return entry_->text; }
  operator const std::string&() const { return entry_->text; }  // NOLINT(google-explicit-constructor)
  operator std::string_view() const { return entry_->text; }    // NOLINT(google-explicit-constructor)
  bool empty() const { return entry_->text.empty(); }

  bool operator==(const HeldText& other) const { return entry_ == other.entry_; }
  bool operator==(std::string_view other) const { return entry_->text == other; }
  bool operator==(const std::string& other) const { return entry_->text == other; }
  bool operator==(const char* other) const { return entry_->text == other; }
  friend std::ostream& operator<<(std::ostream& out, const HeldText& text) { return out << text.str(); }

  // The distinct texts the process holds now, the empty one among them.
  static std::size_t Distinct();

  // One kept text and how many held texts point at it. The empty text, which every held text
  // starts as, is kept for good and not counted.
  struct Entry {
    std::string text;
    mutable std::atomic<std::uint32_t> holders{0};
  };

 private:
  static const Entry* Empty();
  void Retain() const {
    if (!entry_->text.empty()) entry_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  void Release() noexcept;

  const Entry* entry_ = Empty();
};

// What the frames read of one activity: the texts of the "response" frame and every stat's value.
struct HeldActivity {
  models::Instant period;
  std::int64_t instanceId = 0;
  std::int64_t mode = 0;
  std::int64_t referenceId = 0;
  std::int64_t directorActivityHash = 0;
  HeldText timePlayed;  // display texts of their stats
  HeldText completed;
  HeldText standing;
  // Every stat's "basic.value" exactly as the page gave it, at its StatIndexOf; NaN (which no
  // JSON number decodes to) where the page had none. Nothing past the last value held.
  std::vector<double> statValues;

  static HeldActivity From(const models::DestinyHistoricalStatsPeriodGroup& activity);
  std::optional<double> Stat(std::size_t index) const;
  std::optional<double> Stat(std::string_view id) const;
  void SetStat(std::string_view id, double value);
  // "activityDurationSeconds", whole seconds toward zero; 0 without it.
  std::int64_t DurationSeconds() const;
  // Bytes this activity occupies where it is held: itself and its values' storage (its texts are
  // the process's, shared by every game that shows them).
  std::size_t MemoryBytes() const;
};

using HeldRun = std::vector<HeldActivity>;

// Consecutive activities of a run, sharing the run rather than copying it: a warm walk's answer
// is a part of the run the cache holds.
class HeldSlice {
 public:
  HeldSlice() = default;
  HeldSlice(std::shared_ptr<const HeldRun> run, std::size_t begin, std::size_t end)
      : run_(std::move(run)), begin_(begin), end_(end) {}
  explicit HeldSlice(HeldRun run) : HeldSlice(std::make_shared<const HeldRun>(std::move(run))) {}
  explicit HeldSlice(std::shared_ptr<const HeldRun> run)
      : run_(std::move(run)), begin_(0), end_(run_ ? run_->size() : 0) {}

  const HeldActivity* begin() const { return run_ ? run_->data() + begin_ : nullptr; }
  const HeldActivity* end() const { return begin() + size(); }
  std::size_t size() const { return end_ - begin_; }
  bool empty() const { return size() == 0; }
  const HeldActivity& operator[](std::size_t i) const { return (*run_)[begin_ + i]; }
  const HeldActivity& front() const { return (*this)[0]; }
  const HeldActivity& back() const { return (*this)[size() - 1]; }
  operator std::span<const HeldActivity>() const { return {begin(), size()}; }  // NOLINT

 private:
  std::shared_ptr<const HeldRun> run_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One history as held: the newest activities of the history without a gap, newest first, in
// the order the pages gave them. Every activity of the history since `run.back().period` is in
// it; `reachedEnd` says the history has nothing older.
struct HeldHistory {
  std::shared_ptr<const HeldRun> run;
  bool reachedEnd = false;
  std::chrono::steady_clock::time_point walkedInFull;  // when its oldest part was read
  // The digest of the bytes of the page 0 that the run's first `firstPageSize` activities were
  // read from, when this process read them: a page 0 of the same bytes says nothing else, so it
  // is not decoded again. None for a run read from disk.
  std::optional<bungieApi::BodyDigest> firstPage;
  std::size_t firstPageSize = 0;
};

// A held history as the store on disk keeps it: the query's key it was walked for (checked
// against the query when read), the run and its end flag, and the wall-clock time of its full
// walk, since the steady clock does not survive a restart. kHeldFormat is the check value: a blob
// of another layout is never read. One encoder and one decoder, so that a new member of
// HeldActivity is one place to extend (and kHeldFormat one to bump).
inline constexpr std::string_view kHeldFormat = "held-2";
struct KeptHistory {
  HistoryKey key;
  HeldRun run;
  bool reachedEnd = false;
  std::chrono::system_clock::time_point walkedInFull;
};
std::string EncodeHeldHistory(const HistoryKey& key, const HeldRun& run, bool reachedEnd,
                              std::chrono::system_clock::time_point walkedInFull);
// None when the bytes are not exactly what EncodeHeldHistory writes.
std::optional<KeptHistory> DecodeHeldHistory(std::string_view blob);

// Bytes of held activities per process unless the settings give another bound
// (history_cache_bytes): 128 MB, some 400,000 activities with all their values, while a year of
// six games a day on three characters is about 6,600 activities.
inline constexpr std::size_t kDefaultHeldBytes = 128ULL << 20;

struct HistoryStoreOptions {
  std::size_t maxBytes = kDefaultHeldBytes;
  std::chrono::steady_clock::duration maxAge = std::chrono::hours(24);
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
  bool reportsMetrics = false;  // the process's store sets plugins_cache_held_activities
  // Where the histories of owners with a disk name are kept between runs (null: nowhere). Writes
  // are queued, never waited for; a history missing from memory is looked for there.
  std::shared_ptr<store::Store> disk;
  std::function<std::chrono::system_clock::time_point()> wallNow;  // empty: the system clock
};

// Every held history of the process, whichever instance it belongs to, under one bound on the
// bytes its activities take (HeldActivity::MemoryBytes): the least recently used histories go first. A
// history older than maxAge is not answered, so that it is walked again in full.
class HistoryStore {
 public:
  explicit HistoryStore(HistoryStoreOptions options = {});

  using Owner = std::uint64_t;
  // `diskName` (the data source's uid) names the owner's histories on disk; empty: kept in memory
  // alone.
  Owner NewOwner(std::string diskName = {});

  std::optional<HeldHistory> Find(Owner owner, const HistoryKey& key);
  // Replaces what is held; a history larger than the whole bound is not held.
  void Store(Owner owner, const HistoryKey& key, HeldHistory history);
  void Drop(Owner owner, const HistoryKey& key);
  void DropOwner(Owner owner);

  std::size_t HeldActivities() const;
  std::size_t HeldBytes() const;
  std::chrono::steady_clock::time_point Now() const;

 private:
  using Key = std::pair<Owner, HistoryKey>;
  struct Entry {
    HeldHistory history;
    std::size_t bytes = 0;
    std::list<Key>::iterator recent;
  };
  void EraseLocked(std::map<Key, Entry>::iterator entry);
  void HoldLocked(Key whole, HeldHistory history, std::size_t bytes);
  std::string DiskNameLocked(Owner owner) const;
  std::optional<HeldHistory> FromDisk(const std::string& diskName, const HistoryKey& key);
  void ReportLocked() const;

  HistoryStoreOptions options_;
  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::list<Key> recentFirst_;  // most recently used first
  std::size_t held_ = 0;        // activities
  std::size_t heldBytes_ = 0;
  Owner nextOwner_ = 1;
  std::map<Owner, std::string> diskNames_;
};

// The histories of one data-source instance: dropped from the store when it goes.
class HistoryCache {
 public:
  explicit HistoryCache(std::shared_ptr<HistoryStore> store, std::string diskName = {});
  ~HistoryCache();
  HistoryCache(const HistoryCache&) = delete;
  HistoryCache& operator=(const HistoryCache&) = delete;

  std::optional<HeldHistory> Find(const HistoryKey& key) { return store_->Find(owner_, key); }
  void Store(const HistoryKey& key, HeldHistory history) { store_->Store(owner_, key, std::move(history)); }
  void Drop(const HistoryKey& key) { store_->Drop(owner_, key); }
  std::chrono::steady_clock::time_point Now() const { return store_->Now(); }

 private:
  std::shared_ptr<HistoryStore> store_;
  HistoryStore::Owner owner_;
};

class PageFlights;

// What one walk cost and what it took from the cache.
struct WalkCounts {
  std::size_t pages = 0;           // pages taken into the walk, not those asked ahead and dropped
  std::size_t fromCache = 0;       // activities in the answer that no page of this walk brought
  bool joinedHeld = false;         // the walk met a held history and went on from it
  std::size_t pagesUnchanged = 0;  // pages whose bytes were those held, taken without decoding
};

// The character's activities of the key's mode whose period lies in the range, newest first in
// the pages' order: exactly what reading the pages from page 0 until one older than `from`
// (or a short or empty page) gives. With a cache, page 0 is always read, further pages only until
// they meet what is held, and the held run is extended when the range reaches past it. Without a
// held history, the pages that page 0's time span says the range needs are asked together, at
// most the bounds' pagesInFlight at once. With `flights`, a page another query of the data source has in
// flight is not asked again. A walk whose pages bring nothing new answers a part of the held run
// itself, and holds it on unchanged. A page 0 of exactly the bytes of the held history's page 0
// is asked as always but not decoded: the held run's first activities are what it holds.
backend::Result<HeldSlice> WalkHistory(const bungieApi::BungieAPI& client, const HistoryKey& key,
                                       const backend::TimeRange& range, const WalkBounds& bounds,
                                       HistoryCache* cache, WalkCounts& counts,
                                       PageFlights* flights = nullptr);

}  // namespace query
