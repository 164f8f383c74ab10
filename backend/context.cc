/*
 * Contexts are handles to a shared state with a deadline, a cancelled flag and a list of
 * callbacks. Cancelling sets the flag, wakes sleepers and runs the callbacks, through which child
 * contexts are cancelled in turn. Deadlines are instead compared with the clock when asked and
 * trigger no callback. Where both locks are needed, runMutex is taken before mutex.
 */
#include "backend/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <utility>

namespace backend {

struct Context::Subscription::Entry {
  std::function<void()> onCancel;
  // Weak because the state's list owns the entry; a strong pointer would form a cycle.
  std::weak_ptr<Context::State> state;
  std::list<std::shared_ptr<Entry>>::iterator position;
  bool listed = false;
};

struct Context::State {
  std::optional<SteadyTime> deadline;
  std::string_view endpoint;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable changed;
  // Callbacks run under runMutex, so an unsubscribing caller can wait for a run under way.
  std::recursive_mutex runMutex;
  std::list<std::shared_ptr<Subscription::Entry>> subscribers;
};

Context::Subscription::Subscription(Subscription&& other) noexcept : entry_(std::move(other.entry_)) {}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription dropped(std::move(*this));
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Context::Subscription::~Subscription() {
  if (!entry_) return;
  auto state = entry_->state.lock();
  if (!state) return;
  const std::scoped_lock run(state->runMutex);
  const std::scoped_lock lock(state->mutex);
  // A cancellation that already took the entry has cleared this flag, since position then belongs
  // to another list.
  if (entry_->listed) {
    state->subscribers.erase(entry_->position);
    entry_->listed = false;
  }
}

Context::Context() : state_(std::make_shared<State>()) {}

Context::Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool Context::Done() const {
  if (state_->cancelled.load(std::memory_order_acquire)) return true;
  return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

Result<> Context::Err() const {
  if (state_->cancelled.load(std::memory_order_acquire))
    return Fail(std::string(kContextCanceled), Cause::Canceled);
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return Fail(std::string(kContextDeadlineExceeded), Cause::Timeout);
  }
  return {};
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

std::string_view Context::Endpoint() const { return state_->endpoint; }

bool Context::SleepFor(std::chrono::steady_clock::duration duration) const {
  const SteadyTime wake = std::chrono::steady_clock::now() + duration;
  // For a 5 s sleep with the deadline 2 s away, the wait ends after 2 s and the result is false
  // because wake was not reached.
  const SteadyTime until = state_->deadline ? std::min(wake, *state_->deadline) : wake;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, until, [&] { return state_->cancelled.load(); });
  return !state_->cancelled.load() && std::chrono::steady_clock::now() >= wake;
}

Context::Subscription Context::OnCancel(std::function<void()> onCancel) const {
  Subscription subscription;
  auto entry = std::make_shared<Subscription::Entry>();
  entry->onCancel = std::move(onCancel);
  entry->state = state_;
  {
    const std::scoped_lock lock(state_->mutex);
    // Tested under the lock that cancelling also holds to set the flag and take the list, so a
    // callback is either listed in time or run below, never missed.
    if (!state_->cancelled.load()) {
      state_->subscribers.push_back(entry);
      entry->position = std::prev(state_->subscribers.end());
      entry->listed = true;
      subscription.entry_ = std::move(entry);
      return subscription;
    }
  }
  entry->onCancel();
  return subscription;
}

CancelSource::CancelSource(std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<Context::State>();
  state->deadline = deadline;
  context_ = Context(std::move(state));
}

CancelSource CancelSource::Child(const Context& parent, std::optional<SteadyTime> deadline,
                                 std::string_view endpoint) {
  const auto parentDeadline = parent.Deadline();
  // The earlier deadline wins: a parent with 10 s left cuts a child's 30 s to 10 s, and a child
  // without a deadline inherits the parent's.
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  CancelSource child(deadline);
  child.context_.state_->endpoint = endpoint.empty() ? parent.Endpoint() : endpoint;
  child.parentLink_ = parent.OnCancel([state = std::weak_ptr(child.context_.state_)] {
    if (auto live = state.lock()) CancelSource::CancelState(*live);
  });
  return child;
}

void CancelSource::Cancel() const { CancelState(*context_.state_); }

void CancelSource::CancelState(Context::State& state) {
  // Declared before the run lock, so the callbacks are destroyed after it is released.
  decltype(state.subscribers) subscribers;
  const std::scoped_lock run(state.runMutex);
  {
    const std::scoped_lock lock(state.mutex);
    // A repeated cancel stops here, even one made from inside a callback, which the recursive
    // runMutex lets through.
    if (state.cancelled.exchange(true)) return;
    subscribers.swap(state.subscribers);
    for (auto& entry : subscribers) entry->listed = false;
  }
  state.changed.notify_all();
  for (auto& entry : subscribers) entry->onCancel();
}

}  // namespace backend
