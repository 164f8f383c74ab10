#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// The most history pages one walk has in flight at once, unless pages_in_flight says otherwise.
inline constexpr std::size_t kPagesInFlight = 8;

// What bounds one walk of a history: the call's life (checked before every page), the most
// activities it may read, and the most pages it asks at once (1: page by page).
struct WalkBounds {
  backend::Context context;
  std::size_t rowLimit = kDefaultRowLimit;
  std::size_t pagesInFlight = kPagesInFlight;
};

// One history page as the web API answered it.
using HistoryPage = std::vector<models::DestinyHistoricalStatsPeriodGroup>;
using SharedPage = std::shared_ptr<const HistoryPage>;

// A page as fetched: the digest of its bytes, and its activities, null when its bytes were those
// of the page the fetch named as known (what the caller holds of that page stands).
struct FetchedPage {
  bungieApi::BodyDigest digest;
  SharedPage activities;
};

class PageFlights;

// Reads the pages of one history for one walk. Stops when the call has ended, when the walk
// has read more activities than its bound allows, and when a page holds no activity that this
// walk has not read already (a page repeating itself would otherwise be read forever).
//
// A page is fetched, possibly ahead of the walk and beside other pages, then checked in the
// walk's order; Read does both.
class HistoryPages {
 public:
  // With `flights`, a request for a page that another query of the data source has in flight is
  // shared with it.
  HistoryPages(const bungieApi::BungieAPI& client, HistoryKey key, WalkBounds bounds,
               PageFlights* flights = nullptr);

  // Safe to call from several threads at once; `context` is the walk's or one that ends sooner.
  // With `known`, a page of exactly those bytes comes back without its activities.
  backend::Result<FetchedPage> Fetch(std::int64_t page, const backend::Context& context,
                                     const std::optional<bungieApi::BodyDigest>& known = std::nullopt) const;
  // Takes a fetched page into the walk, in page order, by its activities' instance ids.
  backend::Result<> Check(std::int64_t page, std::span<const std::int64_t> instanceIds);

  const WalkBounds& Bounds() const { return bounds_; }

 private:
  const bungieApi::BungieAPI& client_;
  HistoryKey key_;
  WalkBounds bounds_;
  PageFlights* flights_;
  std::unordered_set<std::int64_t> seen_;  // instance ids read in this walk
};

}  // namespace query
