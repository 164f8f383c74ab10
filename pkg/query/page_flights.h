#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "backend/context.h"
#include "backend/result.h"
#include "models/history.h"
#include "pkg/query/paging.h"

namespace query {

// One history page as the web API answered it.
using HistoryPage = std::vector<models::DestinyHistoricalStatsPeriodGroup>;
using SharedPage = std::shared_ptr<const HistoryPage>;

// The history-page requests of one data source that are in flight, so that queries asking for the
// same page at the same moment (the panels of one dashboard, sent together) share one request and
// its decoded answer. A request is shared only while it is in flight: once answered, it is
// forgotten, and the next query asks again.
class PageFlights {
 public:
  using Fetcher = std::function<backend::Result<HistoryPage>(const backend::Context&)>;

  // The page's answer: joins the request in flight for it, or makes one with `fetch`. A caller
  // that joins waits within its own context; a failure reaches every caller that waited for it,
  // except a failure caused by the end of the asking caller's own call, after which a caller still
  // waiting asks once more itself.
  backend::Result<SharedPage> Fetch(const HistoryKey& key, std::int64_t page, const backend::Context& context,
                                    const Fetcher& fetch);

  // Requests in flight now, and the callers waiting for one that another caller asked.
  std::size_t InFlight() const;
  std::size_t Waiting() const;

 private:
  struct Flight;
  using FlightKey = std::pair<HistoryKey, std::int64_t>;

  mutable std::mutex mutex_;
  std::map<FlightKey, std::shared_ptr<Flight>> flights_;
  std::size_t waiting_ = 0;
};

}  // namespace query
