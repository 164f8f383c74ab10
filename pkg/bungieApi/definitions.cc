#include "pkg/bungieApi/definitions.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "backend/log.h"
#include "backend/metrics.h"
#include "models/json.h"
#include "pkg/bungieApi/bungieApi.h"
#include "pkg/bungieApi/console.h"
#include "pkg/bungieApi/exchange.h"

namespace bungieApi {
namespace {

using backend::Fail;
using backend::Result;

constexpr std::string_view kActivityTable = "DestinyActivityDefinition";
constexpr std::string_view kActivityModeTable = "DestinyActivityModeDefinition";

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
  std::optional<backend::Result<DecodedTable<ActivityNames>>> activities;
  std::optional<backend::Result<DecodedTable<ActivityModeTable>>> modes;
};

template <class Table, class Decode>
backend::Result<DecodedTable<Table>> FetchTable(const DefinitionSource& source,
                                                const backend::Context& context,
                                                const models::DestinyManifest& manifest,
                                                std::string_view tableName, const Decode& decode) {
  auto body = source.RequestDefinitionTable(context, manifest, tableName);
  if (!body) return std::unexpected(body.error());
  return decode(models::PadForParsing(*body));
}

// One manifest request, then each table asked for, stopping at the first step the call's end
// finds.
FetchedTables FetchTables(const DefinitionSource& source, const backend::Context& context, bool activities,
                          bool modes) {
  FetchedTables fetched;
  if (context.Done()) return fetched;
  auto manifest = source.RequestManifest(context);
  if (!manifest) {
    ConsoleError("Unable to get manifest");
    if (activities) fetched.activities = std::unexpected(manifest.error());
    if (modes) fetched.modes = std::unexpected(manifest.error());
    return fetched;
  }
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

// Stores a fetched table unless it holds nothing. Answers the table's status, and adds to
// `failures` why it stays empty.
template <class Table>
backend::Result<> Store(std::optional<backend::Result<DecodedTable<Table>>>& fetched,
                        std::shared_ptr<const Table>& stored, std::string_view tableName,
                        std::string& failures) {
  backend::Result<> status;
  if (!fetched->has_value()) {
    status = std::unexpected(fetched->error());
  } else {
    DecodedTable<Table>& decoded = **fetched;
    status = std::move(decoded.status);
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

void ActivityNames::Builder::Add(std::int64_t hash, std::string_view name) {
  entries_.emplace_back(hash, static_cast<std::uint32_t>(ends_.size()));
  arena_.append(name);
  ends_.push_back(static_cast<std::uint32_t>(arena_.size()));
}

ActivityNames ActivityNames::Builder::Build() && {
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
  names.hashes_.shrink_to_fit();
  names.ends_.shrink_to_fit();
  names.arena_.shrink_to_fit();
  return names;
}

std::optional<std::string_view> ActivityNames::Find(std::int64_t hash) const {
  const auto found = std::ranges::lower_bound(hashes_, hash);
  if (found == hashes_.end() || *found != hash) return std::nullopt;
  const auto index = static_cast<std::size_t>(found - hashes_.begin());
  const std::uint32_t begin = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(arena_).substr(begin, ends_[index] - begin);
}

std::size_t ActivityNames::MemoryBytes() const {
  return (hashes_.capacity() * sizeof(std::int64_t)) + (ends_.capacity() * sizeof(std::uint32_t)) +
         arena_.capacity();
}

DecodedTable<ActivityNames> DecodeActivityTable(models::PaddedJson json) {
  ActivityNames::Builder builder;
  backend::Result<> status = models::DecodeTable<models::DestinyActivityDefinition>(
      json, [&builder](std::int64_t hash, models::DestinyActivityDefinition&& definition) {
        builder.Add(hash, definition.DisplayProperties.Name);
      });
  return {.table = std::move(builder).Build(), .status = std::move(status)};
}

DecodedTable<ActivityModeDefinitions> DecodeActivityModeTable(models::PaddedJson json) {
  ActivityModeDefinitions definitions;
  backend::Result<> status = models::DecodeTable<models::DestinyActivityModeDefinition>(
      json, [&definitions](std::int64_t hash, models::DestinyActivityModeDefinition&& definition) {
        definitions.emplace_back(hash, std::move(definition));
      });
  // The cache's iteration order is ascending hash; of equal hashes the last one stays.
  std::ranges::stable_sort(definitions, {}, &ActivityModeDefinitions::value_type::first);
  auto duplicate = std::unique(definitions.rbegin(), definitions.rend(),
                               [](const auto& left, const auto& right) { return left.first == right.first; });
  definitions.erase(definitions.begin(), duplicate.base());
  return {.table = std::move(definitions), .status = std::move(status)};
}

std::optional<std::string_view> DefinitionTables::ActivityName(std::int64_t hash) const {
  if (!activities) return std::nullopt;
  return activities->Find(hash);
}

const models::DestinyActivityModeDefinition* DefinitionTables::ModeDefinition(std::int64_t modeType) const {
  if (!modes) return nullptr;
  const auto found = modes->firstByModeType.find(modeType);
  if (found == modes->firstByModeType.end()) return nullptr;
  return &modes->definitions[found->second].second;
}

DefinitionCaches::DefinitionCaches() : DefinitionCaches(Options{}) {}

DefinitionCaches::DefinitionCaches(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

const std::shared_ptr<DefinitionCaches>& DefinitionCaches::Process() {
  static const auto caches = std::make_shared<DefinitionCaches>();
  return caches;
}

bool DefinitionCaches::fillDueLocked() const {
  if (tables_.activities && tables_.modes) return false;
  return !retryAfter_ || options_.now() >= *retryAfter_;
}

void DefinitionCaches::runFill(const DefinitionSource& source, const backend::Context& context,
                               std::unique_lock<std::mutex>& lock) {
  const bool activities = !tables_.activities;
  const bool modes = !tables_.modes;
  backend::metrics::DefinitionFills().Increment(static_cast<double>(int{activities} + int{modes}));
  lock.unlock();
  FetchedTables fetched = FetchTables(source, context, activities, modes);
  lock.lock();
  running_ = false;
  std::string failures;
  if (fetched.activities)
    activityStatus_ = Store(fetched.activities, tables_.activities, kActivityTable, failures);
  if (fetched.modes) activityModeStatus_ = Store(fetched.modes, tables_.modes, kActivityModeTable, failures);
  // A fill cut short by its call's end says nothing about the web API: the next caller tries again.
  const bool failed = !failures.empty() && !context.Done();
  if (failed) {
    const int tables = int{activities && !tables_.activities} + int{modes && !tables_.modes};
    backend::metrics::DefinitionFillFailures().Increment(static_cast<double>(tables));
    retryAfter_ = options_.now() + options_.backOff;
  }
  fillEnded_.notify_all();
  if (!failed) return;
  // Logged without the lock, so that a slow log reader holds up no lookup.
  lock.unlock();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.backOff).count();
  backend::log::Default().Warn("Unable to fill definition caches",
                               {{"error", failures}, {"retryAfterSeconds", std::int64_t{seconds}}});
  lock.lock();
}

void DefinitionCaches::Prefetch(const DefinitionSource& source, const backend::Context& context) {
  std::unique_lock lock(mutex_);
  if (running_ || context.Done() || !fillDueLocked()) return;
  running_ = true;
  runFill(source, context, lock);
}

DefinitionTables DefinitionCaches::Await(const DefinitionSource& source, const backend::Context& context) {
  // Declared before the lock so that it unregisters after the lock is released.
  const backend::Context::Subscription wake = context.OnCancel([this] {
    std::lock_guard lock(mutex_);
    fillEnded_.notify_all();
  });
  std::unique_lock lock(mutex_);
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

DefinitionTables DefinitionCaches::Current() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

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
  const auto english = byLanguage.find("en");
  if (english != byLanguage.end()) {
    const auto path = english->second.find(std::string(tableName));
    if (path != english->second.end() && !path->second.empty()) {
      return fetchJudged<std::string>(context, path->second, std::nullopt, &JudgeTable);
    }
  }
  return Fail("the manifest names no English content path for " + std::string(tableName));
}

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
  return {modes, &modes->definitions};
}

}  // namespace bungieApi
