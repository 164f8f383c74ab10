#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/context.h"
#include "backend/result.h"

namespace bungieApi {

// How requests are let through: one limiter for the web API, shared by every client of the
// process, and the holds that throttling replies put on an origin.
//
// The web API allows about 25 requests a second per address, averaged over a rolling 10 s, and
// throttles beyond it. The limiter lets at most `rate` requests be sent in any window of one
// second (20 by default): a request goes at once while the window has room, so a burst below the
// limit waits for nothing; once it is full, requests wait in arrival order for the oldest to
// leave it.
//
// A request counts from the moment it is sent, not from its turn: between the two lie a TLS
// handshake on a fresh connection, or a retry on a new one when a kept connection was found
// closed, and a request sent late must not share a window with those let through once its place
// is free. Until it is sent, it holds its place.
class RequestPacing {
 public:
  static constexpr double kDefaultRate = 20.0;  // requests per window
  static constexpr std::chrono::steady_clock::duration kWindow = std::chrono::seconds(1);
  // How much longer than the window a request keeps its place once sent: requests sent a window
  // apart may reach the web API closer together, by the network's jitter.
  static constexpr std::chrono::steady_clock::duration kSendAllowance = std::chrono::milliseconds(50);

  // A request's place in the window, held from its turn until a window after it was last sent. A
  // place never marked sent counts as sent when it goes (the exchange's end).
  class Slot {
   public:
    Slot(Slot&& other) noexcept
        : pacing_(std::exchange(other.pacing_, nullptr)),
          sentAt_(std::exchange(other.sentAt_, std::nullopt)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot();
    // The request goes out now: first, or again on a new connection. It counts from the last.
    void Sent();

   private:
    friend class RequestPacing;
    explicit Slot(RequestPacing* pacing) : pacing_(pacing) {}
    RequestPacing* pacing_;
    std::optional<std::chrono::steady_clock::time_point> sentAt_;
  };

  // Whether throttling replies hold an origin. Only a caller whose replies do not come from the
  // web API (a fuzzer answering from its input) ignores them.
  enum class Holds { Obeyed, Ignored };

  // `requestsPerSecond`: the most requests in one window, rounded down (at least 1). `window`
  // is how long each request counts against it; tests shorten or stretch it.
  explicit RequestPacing(double requestsPerSecond = kDefaultRate, Holds holds = Holds::Obeyed,
                         std::chrono::steady_clock::duration window = kWindow + kSendAllowance);

  // The one instance of the clients given no other, at the default rate. The plugin's own is
  // made at the rate of its settings (api_rate).
  static std::shared_ptr<RequestPacing> Process();

  // Waits for room in the web API limiter's window, behind every request that waited before it.
  // Fails, giving up its place in line, when the context ends first.
  backend::Result<Slot> AwaitSlot(const backend::Context& context);
  // Waits while a throttling reply holds `origin`. Fails when the context ends first.
  backend::Result<> AwaitOrigin(const backend::Context& context, std::string_view origin);
  // Holds every request to `origin` for `wait` from now (a longer hold already in place stays).
  void HoldOrigin(std::string_view origin, std::chrono::steady_clock::duration wait);

  // The most requests in one window.
  double Rate() const { return static_cast<double>(limit_); }

 private:
  // Drops the requests that have left the window by `now`.
  void Forget(std::chrono::steady_clock::time_point now);
  // Places taken, by requests sent or not.
  std::size_t Taken() const { return sent_.size() - oldest_ + unsent_; }
  // Moves a request's sending to now (from `before`, none when it was not sent yet); the new
  // stamp, for the next move.
  std::chrono::steady_clock::time_point Stamp(std::optional<std::chrono::steady_clock::time_point> before);

  std::size_t limit_;
  std::chrono::steady_clock::duration window_;
  Holds holds_;
  std::mutex mutex_;
  // Sendings inside the window from sent_[oldest_] on, oldest first: stamped under the lock, they
  // come in order. The room is kept as it is emptied, so that a steady flow of requests allocates
  // nothing (a deque took and gave back a block every few dozen requests, which a fuzzer reads
  // as an input that leaks).
  std::vector<std::chrono::steady_clock::time_point> sent_;
  std::size_t oldest_ = 0;
  std::size_t unsent_ = 0;                       // places of requests not sent yet
  std::list<std::condition_variable*> waiting_;  // the line, first to go at the front
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> heldUntil_;
};

}  // namespace bungieApi
