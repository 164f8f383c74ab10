/*
 * Holds two definition tables in memory, activity names and activity modes, filled through a
 * DefinitionSource and mirrored in an optional disk store. Construction tries the disk; after that
 * Prefetch or Await starts a fill for whichever table is missing, and Prefetch also checks tables
 * loaded from disk against the current manifest. One mutex guards the tables, their statuses and
 * the retry times, while running_ admits a single fill or check at a time, so that the lock can be
 * dropped during requests. Finished tables are shared as pointers to const, so a reader keeps its
 * snapshot when the cache moves on to a newer one.
 */
#include "pkg/bungieApi/definitions.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <unordered_map>

#include "backend/log.h"
#include "backend/metrics.h"
#include "models/json.h"
#include "models/write_json.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/console.h"
#include "pkg/bungieApi/exchange.h"
#include "pkg/store/store.h"

namespace bungieApi {
namespace {

using backend::Fail;
using backend::Result;

constexpr std::string_view kActivityTable = "DestinyActivityDefinition";
constexpr std::string_view kActivityModeTable = "DestinyActivityModeDefinition";

// Keeps the order of the definitions and maps each ModeType to a position in it. try_emplace
// ignores later duplicates, so of two modes with the same ModeType the one with the smaller hash
// is found, the input being in ascending hash order. A failed status is carried along with
// whatever rows were read.
DecodedTable<ActivityModeTable> IndexModes(DecodedTable<ActivityModeDefinitions> decoded) {
  DecodedTable<ActivityModeTable> indexed{
      .table = {.definitions = std::move(decoded.table), .firstByModeType = {}},
      .status = std::move(decoded.status)};
  const auto& definitions = indexed.table.definitions;
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    indexed.table.firstByModeType.try_emplace(definitions[i].second.ModeType, i);
  }
  return indexed;
}

// What one fill brought: for each table it was asked for, the decoded table or why it could not
// be fetched.
struct FetchedTables {
  std::string version;  // the manifest's, when it was had
  // An empty optional means the table was not asked for, or the call ended before its turn.
  std::optional<backend::Result<DecodedTable<ActivityNames>>> activities;
  std::optional<backend::Result<DecodedTable<ActivityModeTable>>> modes;
};

// Two kinds of failure stay apart here: a failed request becomes the outer error, while a decoding
// error travels in the status beside the rows read before it, which Store may still keep.
template <class Table, class Decode>
backend::Result<DecodedTable<Table>> FetchTable(const DefinitionSource& source,
                                                const backend::Context& context,
                                                const models::DestinyManifest& manifest,
                                                std::string_view tableName, const Decode& decode) {
  auto body = source.RequestDefinitionTable(context, manifest, tableName);
  if (!body) return std::unexpected(body.error());
  return decode(models::PadForParsing(*body));
}

// Each table asked for from the manifest, stopping at the first step the call's end finds.
FetchedTables FetchTablesOf(const DefinitionSource& source, const backend::Context& context,
                            const models::DestinyManifest* manifest, bool activities, bool modes) {
  FetchedTables fetched;
  fetched.version = manifest->Version;
  if (activities && !context.Done()) {
    fetched.activities =
        FetchTable<ActivityNames>(source, context, *manifest, kActivityTable, DecodeActivityTable);
  }
  if (modes && !context.Done()) {
    fetched.modes = FetchTable<ActivityModeTable>(
        source, context, *manifest, kActivityModeTable,
        [](models::PaddedJson json) { return IndexModes(DecodeActivityModeTable(std::move(json))); });
  }
  return fetched;
}

// One manifest request, then each table asked for.
FetchedTables FetchTables(const DefinitionSource& source, const backend::Context& context, bool activities,
                          bool modes) {
  FetchedTables fetched;
  // With both optionals and the version left empty, runFill changes no status and stores nothing.
  if (context.Done()) return fetched;
  auto manifest = source.RequestManifest(context);
  if (!manifest) {
    ConsoleError("Unable to get manifest");
    // The one manifest error is copied to each table asked for, so that each status tells why its
    // table is missing.
    if (activities) fetched.activities = std::unexpected(manifest.error());
    if (modes) fetched.modes = std::unexpected(manifest.error());
    return fetched;
  }
  return FetchTablesOf(source, context, &*manifest, activities, modes);
}

// The records on disk: the manifest version the tables are of, and one record per table whose
// check value names that version, the language and the blob's layout, so that a table of
// another version or layout is never read.
constexpr std::string_view kSpace = "definitions";
constexpr std::string_view kVersionKey = "manifest";
constexpr std::string_view kLanguage = "en";
// Change this whenever ActivityNames::Encode or EncodeModes changes its layout: it is part of
// every check value, so records of the former layout stop matching.
constexpr std::string_view kBlobFormat = "1";

// For the manifest version "7" this gives "7|en|1".
std::string TableCheck(std::string_view version) {
  return std::string(version) + "|" + std::string(kLanguage) + "|" + std::string(kBlobFormat);
}
// The version record cannot be checked against the version it holds, which is unknown until it is
// read, so its check value names the blob format alone: "manifest|1".
std::string VersionCheck() { return "manifest|" + std::string(kBlobFormat); }

// Writes one JSON object keyed by hash, the shape DecodeActivityModeTable reads back. A failed
// write gives an empty string, which DecodeModes turns down when it is loaded.
std::string EncodeModes(const ActivityModeTable& table) {
  const std::map<std::int64_t, models::DestinyActivityModeDefinition> byHash(table.definitions.begin(),
                                                                             table.definitions.end());
  return models::WriteJson(byHash).value_or(std::string());
}

// Stricter than a fill from the network: a decoding error or an empty table gives nullopt, and no
// partial table is accepted. The index by ModeType is not in the blob and is rebuilt here.
std::optional<ActivityModeTable> DecodeModes(std::string blob) {
  auto decoded = IndexModes(DecodeActivityModeTable(models::PadForParsing(blob)));
  if (!decoded.status || decoded.table.empty()) return std::nullopt;
  return std::move(decoded.table);
}

// Little-endian fixed-width numbers, whatever the host.
template <class T>
void Append(std::string& out, T value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
template <class T>
bool Take(std::string_view& in, T& value) {
  // On short input both the view and the value stay as they were.
  if (in.size() < sizeof value) return false;
  std::memcpy(&value, in.data(), sizeof value);
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  in.remove_prefix(sizeof value);
  return true;
}

// Stores a fetched table unless it holds nothing. Answers the table's status, and adds to
// `failures` why it stays empty.
template <class Table>
backend::Result<> Store(std::optional<backend::Result<DecodedTable<Table>>>& fetched,
                        std::shared_ptr<const Table>& stored, std::string_view tableName,
                        std::string& failures) {
  backend::Result<> status;
  // The arrow reaches through the optional, so has_value() asks whether the fetch succeeded, not
  // whether there was one.
  if (!fetched->has_value()) {
    status = std::unexpected(fetched->error());
  } else {
    DecodedTable<Table>& decoded = **fetched;
    status = std::move(decoded.status);
    // A table with some rows is stored even when its status is an error. That error is returned
    // but not added to `failures`, so it starts no back-off; runFill merely keeps such a table off
    // the disk.
    if (!decoded.table.empty()) {
      stored = std::make_shared<const Table>(std::move(decoded.table));
      return status;
    }
    if (status) status = backend::Fail("the table holds no definitions");
  }
  if (!failures.empty()) failures += "; ";
  failures += std::string(tableName) + ": " + status.error().message;
  return status;
}

}  // namespace

// Names lie end to end in one string, and ends_ records where each stops; the entry remembers the
// place in order of adding. Adding (9, "ab") and then (4, "cde") gives the arena "abcde", ends 2
// and 5, and entries (9, 0) and (4, 1).
void ActivityNames::Builder::Add(std::int64_t hash, std::string_view name) {
  entries_.emplace_back(hash, static_cast<std::uint32_t>(ends_.size()));
  arena_.append(name);
  ends_.push_back(static_cast<std::uint32_t>(arena_.size()));
}

// Sorts by hash and copies the names into a new arena in that order, so that position i means the
// same entry in hashes_ and ends_. The two names from the example in Add become hashes 4 and 9,
// the arena "cdeab" and ends 3 and 5.
ActivityNames ActivityNames::Builder::Build() && {
  // The sort must be stable: equal hashes stay in the order of adding, which is what lets the loop
  // below pick the last added.
  std::ranges::stable_sort(entries_, {}, &std::pair<std::int64_t, std::uint32_t>::first);
  ActivityNames names;
  names.hashes_.reserve(entries_.size());
  names.ends_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Of equal hashes, the last added (the last in the JSON object) wins.
    if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
    const std::uint32_t index = entries_[i].second;
    const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
    names.arena_.append(arena_, begin, ends_[index] - begin);
    names.hashes_.push_back(entries_[i].first);
    names.ends_.push_back(static_cast<std::uint32_t>(names.arena_.size()));
  }
  // Skipped duplicates leave reserved room unused, and MemoryBytes counts capacity.
  names.hashes_.shrink_to_fit();
  names.ends_.shrink_to_fit();
  names.arena_.shrink_to_fit();
  return names;
}

// Binary search, which relies on hashes_ being in ascending order. The view points into arena_, so
// it must not outlive this object. A known hash with an empty name gives an empty view; nullopt
// means the hash is not in the table.
std::optional<std::string_view> ActivityNames::Find(std::int64_t hash) const {
  const auto found = std::ranges::lower_bound(hashes_, hash);
  if (found == hashes_.end() || *found != hash) return std::nullopt;
  const auto index = static_cast<std::size_t>(found - hashes_.begin());
  const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(arena_).substr(begin, ends_[index] - begin);
}

// The count, the hashes, the name ends, then the names.
std::string ActivityNames::Encode() const {
  std::string out;
  // Each entry takes 12 bytes, 8 for the hash and 4 for the name's end. Two names with 5
  // characters together take 4 + 24 + 5 = 33 bytes.
  out.reserve(sizeof(std::uint32_t) + (hashes_.size() * 12) + arena_.size());
  Append(out, static_cast<std::uint32_t>(hashes_.size()));
  for (const std::int64_t hash : hashes_) Append(out, hash);
  for (const std::uint32_t end : ends_) Append(out, end);
  out.append(arena_);
  return out;
}

std::optional<ActivityNames> ActivityNames::Decode(std::string_view blob) {
  std::uint32_t count = 0;
  // The count is held against the bytes left before anything is resized, so a damaged count cannot
  // ask for a huge allocation. Dividing avoids the overflow that count * 12 could have. Once this
  // passes, none of the Take calls below can run short, which is why their answers are not looked
  // at.
  if (!Take(blob, count) || blob.size() / 12 < count) return std::nullopt;
  ActivityNames names;
  names.hashes_.resize(count);
  names.ends_.resize(count);
  for (std::int64_t& hash : names.hashes_) Take(blob, hash);
  for (std::uint32_t& end : names.ends_) Take(blob, end);
  for (std::size_t i = 0; i < count; ++i) {
    // Hashes must strictly ascend for Find's binary search. Ends may repeat, as an empty name
    // does, but must not fall, or the unsigned length `end - begin` would wrap around.
    if (i > 0 && (names.hashes_[i] <= names.hashes_[i - 1] || names.ends_[i] < names.ends_[i - 1])) {
      return std::nullopt;
    }
  }
  // What remains of the blob is the names alone, so the last end must equal its length: 5 for the
  // 33-byte example in Encode. As the ends never fall, this also keeps every one of them inside
  // the arena, and it turns down missing or surplus bytes.
  if ((count == 0 ? 0 : names.ends_.back()) != blob.size()) return std::nullopt;
  names.arena_.assign(blob);
  return names;
}

std::size_t ActivityNames::MemoryBytes() const {
  return (hashes_.capacity() * sizeof(std::int64_t)) + (ends_.capacity() * sizeof(std::uint32_t)) +
         arena_.capacity();
}

// Only the display name of each definition is kept. Rows read before a decoding error stay in the
// table, with the error in the status.
DecodedTable<ActivityNames> DecodeActivityTable(models::PaddedJson json) {
  ActivityNames::Builder builder;
  backend::Result<> status = models::DecodeTable<models::DestinyActivityDefinition>(
      json, [&builder](std::int64_t hash, models::DestinyActivityDefinition&& definition) {
        builder.Add(hash, definition.DisplayProperties.Name);
      });
  return {.table = std::move(builder).Build(), .status = std::move(status)};
}

DecodedTable<ActivityModeDefinitions> DecodeActivityModeTable(models::PaddedJson json) {
  ActivityModeDefinitions read;  // in the document's order
  backend::Result<> status = models::DecodeTable<models::DestinyActivityModeDefinition>(
      json, [&read](std::int64_t hash, models::DestinyActivityModeDefinition&& definition) {
        read.emplace_back(hash, std::move(definition));
      });
  // The cache's iteration order is ascending hash; of equal hashes the last one stays. The places
  // are sorted, so that each definition moves once.
  std::vector<std::uint32_t> order(read.size());
  std::iota(order.begin(), order.end(), 0U);
  // Stable, so that places with equal hashes stay in document order. Hashes 9, 4, 9 give the order
  // 1, 0, 2; the loop then skips place 0, because place 2 has the same hash, and keeps places 1
  // and 2.
  std::ranges::stable_sort(order, {}, [&read](std::uint32_t i) { return read[i].first; });
  ActivityModeDefinitions definitions;
  definitions.reserve(read.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (k + 1 < order.size() && read[order[k + 1]].first == read[order[k]].first) continue;
    definitions.push_back(std::move(read[order[k]]));
  }
  return {.table = std::move(definitions), .status = std::move(status)};
}

// nullopt stands both for a table that is not loaded and for a hash it does not hold.
std::optional<std::string_view> DefinitionTables::ActivityName(std::int64_t hash) const {
  if (!activities) return std::nullopt;
  return activities->Find(hash);
}

// The pointer leads into the shared modes table and is good only while something still holds that
// table, such as this DefinitionTables.
const models::DestinyActivityModeDefinition* DefinitionTables::ModeDefinition(std::int64_t modeType) const {
  if (!modes) return nullptr;
  const auto found = modes->firstByModeType.find(modeType);
  if (found == modes->firstByModeType.end()) return nullptr;
  return &modes->definitions[found->second].second;
}

DefinitionCaches::DefinitionCaches() : DefinitionCaches(Options{}) {}

DefinitionCaches::DefinitionCaches(Options options) : options_(std::move(options)) {
  // The clock must be set before any fill, since the due checks and the back-off call it without
  // testing it.
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
  // No lock is needed here, as no other thread can know the object while it is being built.
  if (options_.disk) loadFromDisk();
}

void DefinitionCaches::loadFromDisk() {
  store::Store& disk = *options_.disk;
  // The version is read first because the check values of both table records are made from it.
  const auto version = disk.Get(kSpace, kVersionKey, VersionCheck());
  if (!version) return;
  const std::string check = TableCheck(version->blob);
  std::optional<ActivityNames> activities;
  std::optional<ActivityModeTable> modes;
  if (auto found = disk.Get(kSpace, kActivityTable, check)) activities = ActivityNames::Decode(found->blob);
  if (auto found = disk.Get(kSpace, kActivityModeTable, check)) modes = DecodeModes(std::move(found->blob));
  // Both or neither, so that the two are always of one manifest.
  if (!activities || activities->empty() || !modes) {
    // A record that is absent, of another version or unreadable is erased, so that it is not tried
    // again at the next start.
    if (!activities) disk.Erase(kSpace, kActivityTable);
    if (!modes) disk.Erase(kSpace, kActivityModeTable);
    return;
  }
  tables_.activities = std::make_shared<const ActivityNames>(*std::move(activities));
  tables_.modes = std::make_shared<const ActivityModeTable>(*std::move(modes));
  version_ = version->blob;
  // The disk may hold tables of an older manifest. They are served at once, and this flag has a
  // later Prefetch compare their version with the current one.
  checkDue_ = true;
}

// Called with the lock held, since it reads tables_. The two flags tell which tables this run
// brought whole; the others are not written again.
void DefinitionCaches::keepOnDisk(const std::string& version, bool activities, bool modes) const {
  if (!options_.disk || version.empty()) return;
  const DefinitionTables tables = tables_;
  const std::string check = TableCheck(version);
  // The version goes last: a process that stops between the puts finds tables of the old one
  // or none, never a mix.
  if (activities && tables.activities)
    options_.disk->Put(kSpace, kActivityTable, check, tables.activities->Encode());
  if (modes && tables.modes)
    options_.disk->Put(kSpace, kActivityModeTable, check, EncodeModes(*tables.modes));
  // One of the tables may come from an earlier fill. If that was of another version, its record on
  // disk carries a different check value, and loadFromDisk then takes neither table.
  if (tables.activities && tables.modes) options_.disk->Put(kSpace, kVersionKey, VersionCheck(), version);
}

std::optional<std::string> DefinitionCaches::ManifestVersion() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// Created at the first call; the language makes concurrent first callers wait until it is built.
const std::shared_ptr<DefinitionCaches>& DefinitionCaches::Process() {
  static const auto caches = std::make_shared<DefinitionCaches>();
  return caches;
}

// The caller must hold mutex_. Due means that a table is missing and no back-off is running: after
// a failure at second 100 with a back-off of 30 seconds, this is false until 130 and true from
// then on.
bool DefinitionCaches::fillDueLocked() const {
  if (tables_.activities && tables_.modes) return false;
  return !retryAfter_ || options_.now() >= *retryAfter_;
}

// The caller must hold the lock and have set running_; the lock is held again on return. In
// between it is released for the requests, so lookups go on during a slow fetch.
void DefinitionCaches::runFill(const DefinitionSource& source, const backend::Context& context,
                               std::unique_lock<std::mutex>& lock) {
  // Still true after the lock is taken again, because tables_ is written only by the run that owns
  // running_.
  const bool activities = !tables_.activities;
  const bool modes = !tables_.modes;
  backend::metrics::DefinitionFills().Increment(static_cast<double>(int{activities} + int{modes}));
  lock.unlock();
  FetchedTables fetched = FetchTables(source, context, activities, modes);
  lock.lock();
  // Cleared under the same hold of the lock that stores the tables, so a waiter that sees the run
  // ended also sees what it brought.
  running_ = false;
  std::string failures;
  // A table that was not fetched keeps the status it had.
  if (fetched.activities)
    activityStatus_ = Store(fetched.activities, tables_.activities, kActivityTable, failures);
  if (fetched.modes) activityModeStatus_ = Store(fetched.modes, tables_.modes, kActivityModeTable, failures);
  if (!fetched.version.empty()) version_ = fetched.version;
  // Only whole, cleanly decoded tables are kept on disk.
  keepOnDisk(fetched.version, activities && activityStatus_ && tables_.activities,
             modes && activityModeStatus_ && tables_.modes);
  // A fill cut short by its call's end says nothing about the web API: the next caller tries again.
  const bool failed = !failures.empty() && !context.Done();
  if (failed) {
    const int tables = int{activities && !tables_.activities} + int{modes && !tables_.modes};
    backend::metrics::DefinitionFillFailures().Increment(static_cast<double>(tables));
    // This also frees the callers waiting in Await: the fill is no longer due, so they return with
    // what there is instead of each repeating the failed request.
    retryAfter_ = options_.now() + options_.backOff;
  }
  // After a fill cut short no back-off is set, so one of the woken callers takes over as the next
  // runner.
  fillEnded_.notify_all();
  if (!failed) return;
  // Logged without the lock, so that a slow log reader holds up no lookup.
  lock.unlock();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.backOff).count();
  backend::log::Default().Warn("Unable to fill definition caches",
                               {{"error", failures}, {"retryAfterSeconds", std::int64_t{seconds}}});
  // Await reads tables_ right after this call and counts on the lock being held.
  lock.lock();
}

// Entered and left with the lock held and running_ set by the caller, as in runFill. Await does
// not wait for a check, since both tables are already there and no fill is due.
void DefinitionCaches::runCheck(const DefinitionSource& source, const backend::Context& context,
                                std::unique_lock<std::mutex>& lock) {
  // Copied while the lock is held, because the comparison below runs without it.
  const std::optional<std::string> held = version_;
  lock.unlock();
  auto manifest = source.RequestManifest(context);
  std::optional<FetchedTables> fetched;
  // An unchanged version costs one manifest request and no table request.
  if (manifest && manifest->Version != held) {
    backend::metrics::DefinitionFills().Increment(2);
    fetched = FetchTablesOf(source, context, &*manifest, true, true);
  }
  lock.lock();
  running_ = false;
  // A failed check leaves the tables from disk in place and is tried by a later query, after
  // the back-off, so that a web API that is down is not asked at every query. One cut short by
  // its call's end says nothing of the web API: the next query tries again.
  if (manifest && !context.Done()) checkDue_ = false;
  if (!manifest && !context.Done()) checkAfter_ = options_.now() + options_.backOff;
  if (fetched) {
    // Tables of the new version replace the old only when both came whole.
    std::shared_ptr<const ActivityNames> activities;
    std::shared_ptr<const ActivityModeTable> modes;
    std::string failures;
    const auto activityStatus = Store(fetched->activities, activities, kActivityTable, failures);
    const auto modeStatus = Store(fetched->modes, modes, kActivityModeTable, failures);
    // Unlike a fill, which accepts a partial table when there was none, this keeps the complete
    // old pair unless both new tables decoded without error.
    if (activities && modes && activityStatus && modeStatus) {
      tables_ = {.activities = std::move(activities), .modes = std::move(modes)};
      version_ = fetched->version;
      keepOnDisk(fetched->version, true, true);
    } else {
      // Sets the flag again, which was cleared above once the manifest arrived, so that a later
      // Prefetch repeats the check.
      checkDue_ = true;
      if (!context.Done()) checkAfter_ = options_.now() + options_.backOff;
    }
  }
  fillEnded_.notify_all();
}

// Does the work on the calling thread, and returns at once when another run is under way. A
// missing table comes before a version check, and one call does at most one of the two.
void DefinitionCaches::Prefetch(const DefinitionSource& source, const backend::Context& context) {
  std::unique_lock lock(mutex_);
  if (running_ || context.Done()) return;
  if (fillDueLocked()) {
    running_ = true;
    runFill(source, context, lock);
  } else if (checkDue_ && (!checkAfter_ || options_.now() >= *checkAfter_)) {
    running_ = true;
    runCheck(source, context, lock);
  }
}

// Returns once no fill is due or the call has ended. The first caller to find no run under way
// does the fill itself, and the others sleep until it ends. Either table in the answer may be
// null.
DefinitionTables DefinitionCaches::Await(const DefinitionSource& source, const backend::Context& context) {
  // Declared before the lock so that it unregisters after the lock is released.
  const backend::Context::Subscription wake = context.OnCancel([this] {
    // Taking the mutex closes the gap between a waiter's test of Done() and its going to sleep;
    // without it the wake-up could fall in between and be lost.
    std::lock_guard lock(mutex_);
    fillEnded_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // Tested again after each wake-up, which may come from a finished fill, a cancelled call or
  // nothing at all.
  while (!context.Done() && fillDueLocked()) {
    if (!running_) {
      // One fill of its own at most: whatever it brought, this caller answers from it.
      running_ = true;
      runFill(source, context, lock);
      break;
    }
    if (const auto deadline = context.Deadline()) {
      fillEnded_.wait_until(lock, *deadline);
    } else {
      fillEnded_.wait(lock);
    }
  }
  return tables_;
}

// Copies the two shared pointers and starts no fetch; a table not yet loaded is null.
DefinitionTables DefinitionCaches::Current() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

// Tells of the latest fill that fetched this table. Neither a load from disk nor a version check
// changes it.
backend::Result<> DefinitionCaches::ActivityStatus() const {
  std::lock_guard lock(mutex_);
  return activityStatus_;
}

backend::Result<> DefinitionCaches::ActivityModeStatus() const {
  std::lock_guard lock(mutex_);
  return activityModeStatus_;
}

// ---- The client's definition requests -------------------------------------------------------

Result<models::DestinyManifest> BungieAPI::RequestManifest(const backend::Context& context) const {
  auto envelope = fetchEnvelope<models::DestinyManifest>(context, "/Platform/Destiny2/Manifest/",
                                                         std::nullopt, AbsentStatus::Succeeds);
  if (!envelope) return std::unexpected(envelope.error());
  return std::move(envelope->Response);
}

// Asks for a manifest of its own at every call. FetchTable uses the overload that is given one, so
// that both tables come from the same manifest.
Result<std::string> BungieAPI::RequestDefinitionTable(const backend::Context& context,
                                                      std::string_view tableName) const {
  auto manifest = RequestManifest(context);
  if (!manifest) {
    ConsoleError("Unable to get manifest");
    return std::unexpected(manifest.error());
  }
  return RequestDefinitionTable(context, *manifest, tableName);
}

Result<std::string> BungieAPI::RequestDefinitionTable(const backend::Context& context,
                                                      const models::DestinyManifest& manifest,
                                                      std::string_view tableName) const {
  const auto& byLanguage = manifest.JsonWorldComponentContentPaths;
  // Must name the same language as kLanguage, which is part of the check values; otherwise records
  // on disk in one language would pass for another.
  const auto english = byLanguage.find("en");
  if (english != byLanguage.end()) {
    const auto path = english->second.find(std::string(tableName));
    if (path != english->second.end() && !path->second.empty()) {
      return fetchJudged<std::string>(context, path->second, std::nullopt, &JudgeTable);
    }
  }
  // Reached when the language, the table or its path is missing or the path is empty; no request
  // has been sent then.
  return Fail("the manifest names no English content path for " + std::string(tableName));
}

// The client passes itself as the source, so the requests of a fill or check go out through the
// caller's own client.
void BungieAPI::PrefetchDefinitions(const backend::Context& context) const {
  definitions_->Prefetch(*this, context);
}

DefinitionTables BungieAPI::AwaitDefinitions(const backend::Context& context) const {
  return definitions_->Await(*this, context);
}

std::shared_ptr<const ActivityModeDefinitions> BungieAPI::GetAllActivityModeDefinitions(
    const backend::Context& context) const {
  auto modes = AwaitDefinitions(context).modes;
  if (!modes) return nullptr;
  // The aliasing constructor: the result points at the definitions but shares ownership of the
  // whole table, so nothing is copied and the list lives as long as the caller holds it.
  return {modes, &modes->definitions};
}

}  // namespace bungieApi
