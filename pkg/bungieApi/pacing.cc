#include "pkg/bungieApi/pacing.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "backend/metrics.h"

namespace bungieApi {
namespace {

using Clock = std::chrono::steady_clock;

constexpr double kMostRate = 1e6;

std::size_t LimitOf(double requestsPerWindow) {
  if (!(requestsPerWindow >= 1)) return 1;  // NaN as well
  return static_cast<std::size_t>(std::floor(std::min(requestsPerWindow, kMostRate)));
}

backend::Result<> SleepUntil(const backend::Context& context, Clock::time_point until) {
  const auto wait = until - Clock::now();
  if (wait <= Clock::duration::zero()) return context.Err();
  backend::metrics::ThrottleWaits().Increment();
  if (!context.SleepFor(wait)) return context.Err();
  return context.Err();
}

}  // namespace

RequestPacing::RequestPacing(double requestsPerSecond, Holds holds, Clock::duration window)
    : limit_(LimitOf(requestsPerSecond)), window_(window), holds_(holds) {}

std::shared_ptr<RequestPacing> RequestPacing::Process() {
  // Never destroyed: calls still running on other threads at exit must not find it gone.
  static const auto* const pacing =
      new std::shared_ptr<RequestPacing>(std::make_shared<RequestPacing>(kDefaultRate));
  return *pacing;
}

void RequestPacing::Forget(Clock::time_point now) {
  while (oldest_ < sent_.size() && sent_[oldest_] + window_ <= now) ++oldest_;
  if (oldest_ == sent_.size()) {
    sent_.clear();
    oldest_ = 0;
  } else if (oldest_ > sent_.size() / 2) {  // more room spent than held: the held move to the front
    sent_.erase(sent_.begin(), sent_.begin() + static_cast<std::ptrdiff_t>(oldest_));
    oldest_ = 0;
  }
}

RequestPacing::Slot::~Slot() {
  if (pacing_ != nullptr && !sentAt_) pacing_->Stamp(std::nullopt);
}

void RequestPacing::Slot::Sent() {
  if (pacing_ != nullptr) sentAt_ = pacing_->Stamp(sentAt_);
}

Clock::time_point RequestPacing::Stamp(std::optional<Clock::time_point> before) {
  const std::scoped_lock lock(mutex_);
  if (!before) {
    --unsent_;
  } else if (const auto earlier =
                 std::lower_bound(sent_.begin() + static_cast<std::ptrdiff_t>(oldest_), sent_.end(), *before);
             earlier != sent_.end() && *earlier == *before) {
    sent_.erase(earlier);  // one of equal stamps is as good as another; gone when it left the window
  }
  const auto now = Clock::now();
  sent_.push_back(now);
  // The first in line may sleep without an end while every place is held unsent.
  if (!waiting_.empty()) waiting_.front()->notify_one();
  return now;
}

backend::Result<RequestPacing::Slot> RequestPacing::AwaitSlot(const backend::Context& context) {
  if (auto alive = context.Err(); !alive) return std::unexpected(alive.error());
  // Each waiter sleeps on its own condition, woken when it comes first in line or its call ends.
  std::condition_variable turn;
  std::list<std::condition_variable*>::iterator place;
  {
    const std::scoped_lock lock(mutex_);
    const auto now = Clock::now();
    Forget(now);
    // Room in the window goes to the line first: a newcomer never passes a waiter.
    if (waiting_.empty() && Taken() < limit_) {
      ++unsent_;
      return Slot(this);
    }
    place = waiting_.insert(waiting_.end(), &turn);
  }
  backend::metrics::ThrottleWaits().Increment();
  // The lock is taken so that the wake cannot fall between the check of Done and the wait.
  const auto subscription = context.OnCancel([this, &turn] {
    const std::scoped_lock lock(mutex_);
    turn.notify_one();
  });
  // Released before the subscription goes, whose end waits for a callback that takes the lock.
  std::unique_lock lock(mutex_);
  const auto leave = [&] {
    const bool first = place == waiting_.begin();
    waiting_.erase(place);
    if (first && !waiting_.empty()) waiting_.front()->notify_one();
  };
  for (;;) {
    if (context.Done()) {
      leave();
      return std::unexpected(context.Err().error());
    }
    const auto now = Clock::now();
    Forget(now);
    const bool first = place == waiting_.begin();
    if (first && Taken() < limit_) {
      ++unsent_;
      leave();
      return Slot(this);
    }
    // The first in line sleeps until the oldest sent request leaves the window, or one not yet
    // sent is sent; the others until they come first. Either also wakes at the call's deadline.
    auto until = first && oldest_ < sent_.size() ? sent_[oldest_] + window_ : Clock::time_point::max();
    if (const auto deadline = context.Deadline()) until = std::min(until, *deadline);
    if (until == Clock::time_point::max()) {
      turn.wait(lock);
    } else {
      turn.wait_until(lock, until);
    }
  }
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
