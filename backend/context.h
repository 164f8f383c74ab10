#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "backend/result.h"

// The life of one call. A context ends when the host cancels the call, when its deadline
// passes, or when the plugin shuts down; work done for the call checks it at every step and
// stops once it has ended. A default context never ends.
namespace backend {

using SteadyTime = std::chrono::steady_clock::time_point;

// Why a context ended, in the words Grafana's Go SDK reports.
inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kContextDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  // Keeps a callback registered with OnCancel; destroying it unregisters the callback, waiting
  // for a run already under way to finish.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class Context;
    struct Entry;
    std::shared_ptr<Entry> entry_;
  };

  Context();  // never ends

  // Cancelled, or past the deadline.
  bool Done() const;
  // Success while the context lives; else the reason it ended.
  Result<> Err() const;
  std::optional<SteadyTime> Deadline() const;
  // The kind of host call the context belongs to ("queryData", ...), empty outside a call; it
  // labels the call's upstream requests in the metrics.
  std::string_view Endpoint() const;

  // Requests compare equal whatever the life of their calls.
  bool operator==(const Context&) const { return true; }

  // Sleeps for `duration`, or until the context ends: true when the full time passed.
  bool SleepFor(std::chrono::steady_clock::duration duration) const;

  // Runs `onCancel` once, on the thread that cancels the context (at once when it already is
  // cancelled). A passing deadline calls nothing: waiters bound their own waits by Deadline().
  // The callback must be quick and must not block on the call's own work.
  [[nodiscard]] Subscription OnCancel(std::function<void()> onCancel) const;

 private:
  friend class CancelSource;
  struct State;
  explicit Context(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Owns the ending of one context, and of the contexts derived from it with Child().
class CancelSource {
 public:
  explicit CancelSource(std::optional<SteadyTime> deadline = std::nullopt);
  // A source whose context also ends when `parent` is cancelled, and no later than its deadline.
  // It names `endpoint` (a constant), or the parent's endpoint when that is empty.
  static CancelSource Child(const Context& parent, std::optional<SteadyTime> deadline = std::nullopt,
                            std::string_view endpoint = {});

  Context context() const { return context_; }
  // Ends the context; the first call wins, later ones do nothing.
  void Cancel() const;

 private:
  static void CancelState(Context::State& state);

  Context context_;
  Context::Subscription parentLink_;
};

}  // namespace backend
