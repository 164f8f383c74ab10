#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/context.h"
#include "backend/result.h"
#include "models/history.h"
#include "pkg/bungieApi/bungieApi.h"

// The query's policy for reading a history: what one history is, what bounds a walk of it, and
// how its pages are read.
namespace query {

// One character's activity history of one mode: what a walk reads and what the history cache keys.
struct HistoryKey {
  std::int64_t membershipType = 0;
  std::string membershipId;
  std::string characterId;
  std::int64_t activityMode = 0;

  friend auto operator<=>(const HistoryKey&, const HistoryKey&) = default;
};

// The most rows a query holds unless the settings give another bound (row_limit).
inline constexpr std::size_t kDefaultRowLimit = 1'000'000;
// The failure of a query that would hold more than `limit` rows.
std::unexpected<backend::Error> RowLimitFailure(std::size_t limit);

// What bounds one walk of a history: the call's life (checked before every page) and the most
// activities it may read.
struct WalkBounds {
  backend::Context context;
  std::size_t rowLimit = kDefaultRowLimit;
};

// Reads the pages of one history for one walk. Stops when the call has ended, when the walk
// has read more activities than its bound allows, and when a page holds no activity that this
// walk has not read already (a page repeating itself would otherwise be read forever).
class HistoryPages {
 public:
  HistoryPages(const bungieApi::BungieAPI& client, HistoryKey key, WalkBounds bounds);

  backend::Result<std::vector<models::DestinyHistoricalStatsPeriodGroup>> Read(std::int64_t page);
  std::size_t PagesRead() const { return pagesRead_; }

 private:
  const bungieApi::BungieAPI& client_;
  HistoryKey key_;
  WalkBounds bounds_;
  std::unordered_set<std::int64_t> seen_;  // instance ids read in this walk
  std::size_t pagesRead_ = 0;
};

}  // namespace query
