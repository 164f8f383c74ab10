#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/context.h"
#include "backend/result.h"

namespace bungieApi {

// How requests are spaced: one limiter for the web API, shared by every client of the process,
// and the holds that throttling replies put on an origin.
//
// The web API allows about 25 requests a second per address, averaged over a rolling 10 s, and
// throttles beyond it. Requests are therefore spaced evenly, one every 1/rate seconds, rather
// than let through in bursts: with the default rate no one-second window holds more than 20.
class RequestPacing {
 public:
  static constexpr double kDefaultRate = 18.0;  // requests per second

  // Whether throttling replies hold an origin. Only a caller whose replies do not come from the
  // web API (a fuzzer answering from its input) ignores them.
  enum class Holds { Obeyed, Ignored };

  explicit RequestPacing(double requestsPerSecond = kDefaultRate, Holds holds = Holds::Obeyed);

  // The one instance of the clients given no other, at the default rate. The plugin's own is
  // made at the rate of its settings (api_rate).
  static std::shared_ptr<RequestPacing> Process();

  // Waits for the next free slot of the web API limiter. Fails, giving up its slot, when the
  // context ends first.
  backend::Result<> AwaitSlot(const backend::Context& context);
  // Waits while a throttling reply holds `origin`. Fails when the context ends first.
  backend::Result<> AwaitOrigin(const backend::Context& context, std::string_view origin);
  // Holds every request to `origin` for `wait` from now (a longer hold already in place stays).
  void HoldOrigin(std::string_view origin, std::chrono::steady_clock::duration wait);

  double Rate() const { return 1.0 / std::chrono::duration<double>(interval_).count(); }

 private:
  std::chrono::steady_clock::duration interval_;
  Holds holds_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point nextSlot_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> heldUntil_;
};

}  // namespace bungieApi
