#include "pkg/bungieApi/pacing.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "backend/metrics.h"

namespace bungieApi {
namespace {

using Clock = std::chrono::steady_clock;

backend::Result<> SleepUntil(const backend::Context& context, Clock::time_point until) {
  const auto wait = until - Clock::now();
  if (wait <= Clock::duration::zero()) return context.Err();
  backend::metrics::ThrottleWaits().Increment();
  if (!context.SleepFor(wait)) return context.Err();
  return context.Err();
}

}  // namespace

RequestPacing::RequestPacing(double requestsPerSecond, Holds holds)
    : interval_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / requestsPerSecond))),
      holds_(holds) {}

std::shared_ptr<RequestPacing> RequestPacing::Process() {
  // Never destroyed: calls still running on other threads at exit must not find it gone.
  static const auto* const pacing =
      new std::shared_ptr<RequestPacing>(std::make_shared<RequestPacing>(kDefaultRate));
  return *pacing;
}

backend::Result<> RequestPacing::AwaitSlot(const backend::Context& context) {
  if (auto alive = context.Err(); !alive) return alive;
  Clock::time_point slot;
  {
    const std::scoped_lock lock(mutex_);
    slot = std::max(Clock::now(), nextSlot_);
    nextSlot_ = slot + interval_;
  }
  auto waited = SleepUntil(context, slot);
  if (!waited) {
    // Give the slot back when no later one was handed out meanwhile.
    const std::scoped_lock lock(mutex_);
    if (nextSlot_ == slot + interval_) nextSlot_ = slot;
  }
  return waited;
}

backend::Result<> RequestPacing::AwaitOrigin(const backend::Context& context, std::string_view origin) {
  for (;;) {
    Clock::time_point until;
    {
      const std::scoped_lock lock(mutex_);
      const auto held = heldUntil_.find(origin);
      if (held == heldUntil_.end()) return context.Err();
      if (held->second <= Clock::now()) {
        heldUntil_.erase(held);
        return context.Err();
      }
      until = held->second;
    }
    // A hold made longer while this one waited is waited for as well.
    if (auto waited = SleepUntil(context, until); !waited) return waited;
  }
}

void RequestPacing::HoldOrigin(std::string_view origin, Clock::duration wait) {
  if (holds_ == Holds::Ignored) return;
  const auto until = Clock::now() + wait;
  const std::scoped_lock lock(mutex_);
  auto [held, added] = heldUntil_.try_emplace(std::string(origin), until);
  if (!added) held->second = std::max(held->second, until);
}

}  // namespace bungieApi
