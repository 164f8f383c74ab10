/*
 * Lets concurrent callers that want the same page share one request. The caller that inserts the
 * key into the map runs the fetch itself; later ones find that flight and sleep on its condition
 * variable until the answer lands or their own context ends. The map's mutex guards the entries
 * and the waiting count, each flight's mutex guards its answer, and the two are never held
 * together.
 */
#include "pkg/query/page_flights.h"

#include <condition_variable>
#include <optional>

namespace query {

struct PageFlights::Flight {
  std::mutex mutex;
  std::condition_variable landed;
  std::optional<backend::Result<FetchedPage>> answer;
  bool abandoned = false;  // the asking caller's call ended before the answer came
};

backend::Result<FetchedPage> PageFlights::Fetch(const HistoryKey& key, std::int64_t page,
                                                const backend::Context& context, const Fetcher& fetch,
                                                const std::optional<bungieApi::BodyDigest>& known) {
  for (;;) {
    if (auto alive = context.Err(); !alive) return std::unexpected(alive.error());
    std::shared_ptr<Flight> flight;
    bool asks = false;
    {
      std::lock_guard lock(mutex_);
      auto [entry, made] = flights_.try_emplace(FlightKey{key, page, known});
      if (made) entry->second = std::make_shared<Flight>();
      flight = entry->second;
      asks = made;
    }

    if (asks) {
      backend::Result<FetchedPage> answer = fetch(context);
      const bool abandoned = !answer && context.Done();
      {
        // Erased before the answer is published: a waiter that loops after an abandoned flight
        // must find no entry here, or it would join the finished flight again.
        std::lock_guard lock(mutex_);
        flights_.erase(FlightKey{key, page, known});
      }
      {
        std::lock_guard lock(flight->mutex);
        flight->answer = answer;
        flight->abandoned = abandoned;
      }
      flight->landed.notify_all();
      return answer;
    }

    {
      std::lock_guard lock(mutex_);
      ++waiting_;
    }
    const auto left = [this] {
      std::lock_guard lock(mutex_);
      --waiting_;
    };
    // Declared before the lock so that it unregisters after the lock is released.
    const backend::Context::Subscription wake = context.OnCancel([flight] {
      // Taking the mutex keeps this notify from falling between a waiter's check of Done() and its
      // wait, where it would be lost.
      std::lock_guard lock(flight->mutex);
      flight->landed.notify_all();
    });
    std::unique_lock lock(flight->mutex);
    while (!flight->answer && !context.Done()) {
      if (const auto deadline = context.Deadline()) {
        flight->landed.wait_until(lock, *deadline);
      } else {
        flight->landed.wait(lock);
      }
    }
    // Copied, since other waiters may read the same answer; an abandoned one becomes none, which
    // sends the loop round to ask again.
    std::optional<backend::Result<FetchedPage>> answer =
        flight->answer && !flight->abandoned ? flight->answer : std::nullopt;
    const bool answered = flight->answer.has_value();
    lock.unlock();
    left();
    if (!answered) return std::unexpected(context.Err().error());
    if (answer) return *std::move(answer);
  }
}

std::size_t PageFlights::InFlight() const {
  std::lock_guard lock(mutex_);
  return flights_.size();
}

std::size_t PageFlights::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

}  // namespace query
