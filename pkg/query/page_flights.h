#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/context.h"
#include "backend/result.h"
#include "models/history.h"
#include "pkg/query/paging.h"

namespace query {

// The history-page requests of one data source that are in flight, so that queries asking for the
// same page at the same moment (the panels of one dashboard, sent together) share one request and
// its decoded answer. A request is shared only while it is in flight: once answered, it is
// forgotten, and the next query asks again. Callers that name different bytes as known
// (FetchedPage) share nothing, since one's unchanged page may be the other's changed one.
class PageFlights {
 public:
  using Fetcher = std::function<backend::Result<FetchedPage>(const backend::Context&)>;

  // The page's answer: joins the request in flight for it, or makes one with `fetch`. A caller
  // that joins waits within its own context; a failure reaches every caller that waited for it,
  // except a failure caused by the end of the asking caller's own call, after which a caller still
  // waiting asks once more itself.
  backend::Result<FetchedPage> Fetch(const HistoryKey& key, std::int64_t page,
                                     const backend::Context& context, const Fetcher& fetch,
                                     const std::optional<bungieApi::BodyDigest>& known = std::nullopt);

  // Requests in flight now, and the callers waiting for one that another caller asked.
  std::size_t InFlight() const;
  std::size_t Waiting() const;

 private:
  struct Flight;
  using FlightKey = std::tuple<HistoryKey, std::int64_t, std::optional<bungieApi::BodyDigest>>;

  mutable std::mutex mutex_;
  std::map<FlightKey, std::shared_ptr<Flight>> flights_;
  std::size_t waiting_ = 0;
};

}  // namespace query
