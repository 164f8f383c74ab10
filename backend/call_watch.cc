/*
 * Keeps a list of running gRPC calls, each with a cancel source derived from one shutdown source.
 * Begin adds an entry and the returned handle's destructor removes it, while a background thread
 * polls the list and cancels the sources of calls that were given up. The mutex guards the list
 * and the polling of each ServerContext.
 */
#include "backend/call_watch.h"

#include <utility>
#include <vector>

namespace backend {
namespace {

// gRPC gives a call without a deadline the far future.
std::optional<SteadyTime> SteadyDeadline(std::chrono::system_clock::time_point deadline) {
  const auto systemNow = std::chrono::system_clock::now();
  if (deadline >= systemNow + std::chrono::hours(24 * 365)) return std::nullopt;
  // Carries the remaining time over to the steady clock, so later wall-clock changes do not move
  // it: 2 s ahead becomes steady now plus 2 s.
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - systemNow);
}

}  // namespace

struct CallWatch::Entry {
  Entry(const grpc::ServerContext& call, CancelSource source) : call(call), source(std::move(source)) {}
  const grpc::ServerContext& call;
  CancelSource source;
  bool cancelled = false;
};

CallWatch::CallWatch(std::chrono::milliseconds interval)
    : interval_(interval), thread_([this](const std::stop_token& stop) { Run(stop); }) {}

CallWatch::~CallWatch() {
  // As the last member declared, thread_ is joined before the mutex and list it uses are
  // destroyed.
  thread_.request_stop();
  changed_.notify_all();
}

CallWatch::Call::Call(CallWatch& watch, std::list<std::shared_ptr<Entry>>::iterator entry)
    : watch_(watch), entry_(entry) {}

CallWatch::Call::~Call() {
  std::shared_ptr<Entry> ended;
  {
    const std::scoped_lock lock(watch_.mutex_);
    // Moved out so that the entry is not destroyed under the lock: dropping its source
    // unsubscribes from shutdown_, which can wait for running callbacks.
    ended = std::move(*entry_);
    watch_.calls_.erase(entry_);
  }
  watch_.changed_.notify_all();
}

Context CallWatch::Call::context() const { return (*entry_)->source.context(); }

std::unique_ptr<CallWatch::Call> CallWatch::Begin(const grpc::ServerContext& call,
                                                  std::string_view endpoint) {
  auto entry = std::make_shared<Entry>(
      call, CancelSource::Child(shutdown_.context(), SteadyDeadline(call.deadline()), endpoint));
  const std::scoped_lock lock(mutex_);
  calls_.push_back(std::move(entry));
  changed_.notify_all();
  return std::unique_ptr<Call>(new Call(*this, std::prev(calls_.end())));
}

void CallWatch::CancelAll() { shutdown_.Cancel(); }

bool CallWatch::WaitUntilIdle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return calls_.empty(); });
}

std::size_t CallWatch::Running() const {
  const std::scoped_lock lock(mutex_);
  return calls_.size();
}

void CallWatch::Run(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    std::vector<std::shared_ptr<Entry>> given_up;
    {
      std::unique_lock lock(mutex_);
      if (calls_.empty()) {
        changed_.wait(lock, stop, [this] { return !calls_.empty(); });
        continue;
      }
      // Under the lock, so that no call's ServerContext goes away while it is asked.
      for (const auto& entry : calls_) {
        if (!entry->cancelled && entry->call.IsCancelled()) {
          entry->cancelled = true;
          given_up.push_back(entry);
        }
      }
    }
    // Outside the lock: cancelling runs the context's callbacks (aborting transfers, say).
    for (const auto& entry : given_up) entry->source.Cancel();
    // Released before the wait, or entries of ended calls could live on for another interval.
    given_up.clear();
    std::unique_lock lock(mutex_);
    // The predicate is constantly false, so list changes do not shorten the interval; a stop
    // request does.
    changed_.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace backend
