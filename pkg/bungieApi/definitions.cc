#include "pkg/bungieApi/definitions.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "models/json.h"
#include "pkg/bungieApi/bungieApi.h"

namespace bungieApi {
namespace {

constexpr std::string_view kActivityTable = "DestinyActivityDefinition";
constexpr std::string_view kActivityModeTable = "DestinyActivityModeDefinition";

// The mode cache: its definitions in iteration order, and where each mode type first appears.
struct ActivityModeTable {
  ActivityModeDefinitions definitions;
  std::unordered_map<std::int64_t, std::size_t> firstByModeType;

  bool empty() const { return definitions.empty(); }
};

// One process-wide cache. Readers see either no table or a whole one, published at once; fills
// take turns, and a fill that finds another finished while it waited does not run again.
template <class Table>
class DefinitionCache {
 public:
  std::shared_ptr<const Table> Current() const {
    std::lock_guard lock(tableMutex_);
    return table_;
  }

  template <class Fill>
  backend::Result<> Initialize(const Fill& fill) {
    const std::uint64_t fillsSeen = fillsDone_.load(std::memory_order_acquire);
    std::lock_guard lock(fillMutex_);
    if (Current()) return {};
    if (fillsDone_.load(std::memory_order_acquire) != fillsSeen) return lastStatus_;
    backend::Result<DecodedTable<Table>> decoded = fill();
    if (decoded) {
      if (!decoded->table.empty()) {
        auto filled = std::make_shared<const Table>(std::move(decoded->table));
        std::lock_guard publish(tableMutex_);
        table_ = std::move(filled);
      }
      lastStatus_ = decoded->status;
    } else {
      lastStatus_ = std::unexpected(decoded.error());
    }
    fillsDone_.fetch_add(1, std::memory_order_release);
    return lastStatus_;
  }

  // The table, after a fill when it is empty; with a scope flag, that fill is tried once per scope.
  template <class Fill>
  std::shared_ptr<const Table> Lookup(const Fill& fill, bool* tried) {
    if (auto table = Current()) return table;
    if (tried != nullptr) {
      if (*tried) return nullptr;
      *tried = true;
    }
    (void)Initialize(fill);  // lookups answer from the cache as it stands, whatever the fill says
    return Current();
  }

 private:
  // A plain lock rather than std::atomic<std::shared_ptr>, whose libstdc++ 12 version leaves a
  // load and a later store unordered.
  mutable std::mutex tableMutex_;
  std::shared_ptr<const Table> table_;
  std::mutex fillMutex_;
  std::atomic<std::uint64_t> fillsDone_{0};
  backend::Result<> lastStatus_;  // guarded by fillMutex_
};

DefinitionCache<ActivityNames>& ActivityCache() {
  static DefinitionCache<ActivityNames> cache;
  return cache;
}

DefinitionCache<ActivityModeTable>& ActivityModeCache() {
  static DefinitionCache<ActivityModeTable> cache;
  return cache;
}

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

backend::Result<DecodedTable<ActivityNames>> FetchActivityTable(const BungieAPI& client) {
  auto body = client.RequestDefinitionTable(kActivityTable);
  if (!body) return std::unexpected(body.error());
  return DecodeActivityTable(models::PadForParsing(*body));
}

backend::Result<DecodedTable<ActivityModeTable>> FetchActivityModeTable(const BungieAPI& client) {
  auto body = client.RequestDefinitionTable(kActivityModeTable);
  if (!body) return std::unexpected(body.error());
  return IndexModes(DecodeActivityModeTable(models::PadForParsing(*body)));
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

backend::Result<> BungieAPI::initializeCachedActivityDefs() const {
  return ActivityCache().Initialize([this] { return FetchActivityTable(*this); });
}

backend::Result<> BungieAPI::initializeCachedActivityModeDef() const {
  return ActivityModeCache().Initialize([this] { return FetchActivityModeTable(*this); });
}

std::optional<models::DestinyActivityDefinition> BungieAPI::GetActivityDefinitionForHash(
    std::int64_t hash, FillOnce* scope) const {
  const auto names = ActivityCache().Lookup([this] { return FetchActivityTable(*this); },
                                            scope != nullptr ? &scope->activityTried : nullptr);
  if (!names) return std::nullopt;
  const auto name = names->Find(hash);
  if (!name) return std::nullopt;
  models::DestinyActivityDefinition definition;
  definition.DisplayProperties.Name = std::string(*name);
  return definition;
}

std::optional<models::DestinyActivityModeDefinition> BungieAPI::GetActivityModeDefinitionForModeType(
    std::int64_t modeType, FillOnce* scope) const {
  const auto modes = ActivityModeCache().Lookup([this] { return FetchActivityModeTable(*this); },
                                                scope != nullptr ? &scope->modeTried : nullptr);
  if (!modes) return std::nullopt;
  const auto found = modes->firstByModeType.find(modeType);
  if (found == modes->firstByModeType.end()) return std::nullopt;
  return modes->definitions[found->second].second;
}

std::shared_ptr<const ActivityModeDefinitions> BungieAPI::GetAllActivityModeDefinitions() const {
  const auto modes = ActivityModeCache().Lookup([this] { return FetchActivityModeTable(*this); }, nullptr);
  if (!modes) return nullptr;
  return {modes, &modes->definitions};
}

}  // namespace bungieApi
