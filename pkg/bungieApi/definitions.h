#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/context.h"
#include "backend/result.h"
#include "models/definitions.h"
#include "models/json.h"

namespace store {
class Store;
}

namespace bungieApi {

// What a fill asks of the web API: one manifest, then each table it names. The client is one;
// the caches know it only by this.
class DefinitionSource {
 public:
  virtual backend::Result<models::DestinyManifest> RequestManifest(const backend::Context& context) const = 0;
  // The raw bytes of the table's English content file, as the manifest names it.
  virtual backend::Result<std::string> RequestDefinitionTable(const backend::Context& context,
                                                              const models::DestinyManifest& manifest,
                                                              std::string_view tableName) const = 0;

 protected:
  DefinitionSource() = default;
  DefinitionSource(const DefinitionSource&) = default;
  DefinitionSource& operator=(const DefinitionSource&) = default;
  ~DefinitionSource() = default;
};

// The mode cache's definitions in its iteration order (ascending hash): `.first` is the
// definition's hash, `.second` the definition.
using ActivityModeDefinitions = std::vector<std::pair<std::int64_t, models::DestinyActivityModeDefinition>>;

// The activity cache keeps only what is read of an activity, its display name: hashes in one
// sorted array, name ends in another, the names themselves in one arena. A lookup is a binary search.
class ActivityNames {
 public:
  class Builder {
   public:
    void Add(std::int64_t hash, std::string_view name);
    // Sorted by hash; where a hash comes twice the later entry wins, as in a JSON object.
    ActivityNames Build() &&;

   private:
    std::vector<std::pair<std::int64_t, std::uint32_t>> entries_;  // hash, index into ends_
    std::vector<std::uint32_t> ends_;
    std::string arena_;
  };

  std::optional<std::string_view> Find(std::int64_t hash) const;
  std::size_t size() const { return hashes_.size(); }
  bool empty() const { return hashes_.empty(); }
  // Bytes held by the table (its arrays and arena), without the object itself.
  std::size_t MemoryBytes() const;
  // Bytes of the names it keeps.
  std::size_t NameBytes() const { return arena_.size(); }

  // The table as one blob for the store on disk, and back: none when the bytes are not a table
  // this wrote (any length, order or bound that does not hold).
  std::string Encode() const;
  static std::optional<ActivityNames> Decode(std::string_view blob);

 private:
  std::vector<std::int64_t> hashes_;
  std::vector<std::uint32_t> ends_;  // name i spans [ends_[i-1], ends_[i]) of the arena
  std::string arena_;
};

// The outcome of decoding one definition table: what could be stored, and the first decoding
// failure (the entries with a kind error are stored with that member empty).
template <class Table>
struct DecodedTable {
  Table table;
  backend::Result<> status;
};

DecodedTable<ActivityNames> DecodeActivityTable(models::PaddedJson json);
DecodedTable<ActivityModeDefinitions> DecodeActivityModeTable(models::PaddedJson json);

// The mode cache: its definitions in iteration order, and where each mode type first appears.
struct ActivityModeTable {
  ActivityModeDefinitions definitions;
  std::unordered_map<std::int64_t, std::size_t> firstByModeType;

  bool empty() const { return definitions.empty(); }
};

// What both caches hold at one moment; either table may be absent (not filled yet). Reading it
// takes no lock and starts no fill.
struct DefinitionTables {
  std::shared_ptr<const ActivityNames> activities;
  std::shared_ptr<const ActivityModeTable> modes;

  std::optional<std::string_view> ActivityName(std::int64_t hash) const;
  // The first definition, in the cache's iteration order, whose modeType matches.
  const models::DestinyActivityModeDefinition* ModeDefinition(std::int64_t modeType) const;
};

using SteadyClock = std::function<backend::SteadyTime()>;

// The two definition caches, filled together from one manifest reply. Tables are published
// whole and never replaced. A fill that leaves a table empty is logged at warn level, and for
// the back-off after it no fill starts, so lookups answer from the caches as they stand.
//
// A fill runs on the thread of a call that needs it, bounded by that call's context; other
// calls wait for it, each until its own context ends. A fill abandoned because its call ended
// counts as no failure: a caller still waiting runs the next one.
class DefinitionCaches {
 public:
  struct Options {
    SteadyClock now;  // empty: std::chrono::steady_clock
    std::chrono::steady_clock::duration backOff = std::chrono::seconds(60);
    // Where filled tables are kept between runs of the process (null: nowhere). Tables found
    // there are published at once, on construction, and the manifest's version is checked by
    // the first Prefetch: a changed version refills both.
    std::shared_ptr<store::Store> disk;
  };

  DefinitionCaches();
  explicit DefinitionCaches(Options options);

  // The caches of every client that is given no others.
  static const std::shared_ptr<DefinitionCaches>& Process();

  // For a worker at the start of a query: runs a due fill here unless one is already under way;
  // never waits for another's.
  void Prefetch(const DefinitionSource& source, const backend::Context& context);
  // Before lookups: returns once no fill is due (after running one here, or waiting for the one
  // under way) or once `context` has ended, with the tables as they then stand.
  DefinitionTables Await(const DefinitionSource& source, const backend::Context& context);
  DefinitionTables Current() const;

  // The manifest version the tables are of, once known (from the disk or a fill).
  std::optional<std::string> ManifestVersion() const;

  // The outcome of the latest fill of each table: its fetch or decoding failure, or none.
  backend::Result<> ActivityStatus() const;
  backend::Result<> ActivityModeStatus() const;

 private:
  bool fillDueLocked() const;
  // Runs one fill with the mutex released; the caller has marked it running.
  void runFill(const DefinitionSource& source, const backend::Context& context,
               std::unique_lock<std::mutex>& lock);
  // Asks the manifest with the mutex released and refills both tables when its version is not
  // the one the tables read from disk are of.
  void runCheck(const DefinitionSource& source, const backend::Context& context,
                std::unique_lock<std::mutex>& lock);
  void loadFromDisk();
  void keepOnDisk(const std::string& version, bool activities, bool modes) const;

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable fillEnded_;
  DefinitionTables tables_;
  bool running_ = false;
  std::optional<backend::SteadyTime> retryAfter_;
  std::optional<std::string> version_;  // of the tables held
  bool checkDue_ = false;               // tables came from disk: their version is yet to be checked
  std::optional<backend::SteadyTime> checkAfter_;  // a failed check: none before it
  backend::Result<> activityStatus_;
  backend::Result<> activityModeStatus_;
};

}  // namespace bungieApi
