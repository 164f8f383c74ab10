#include "backend/worker_pool.h"

#include <algorithm>
#include <atomic>

namespace backend {

struct WorkerPool::Batch {
  std::span<const std::function<void()>> tasks;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;     // guarded by mutex
  std::size_t holders = 0;  // workers that took the batch and still use it; guarded by mutex

  bool Over() const { return done == tasks.size() && holders == 0; }

  // Runs unclaimed tasks until none is left.
  void Drain() {
    for (std::size_t index = next++; index < tasks.size(); index = next++) {
      tasks[index]();
      std::lock_guard lock(mutex);
      if (++done == tasks.size()) finished.notify_all();
    }
  }
};

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  threads_.clear();  // joins
}

WorkerPool& WorkerPool::Shared() {
  // Never destroyed: a call still running at exit must not find its pool gone.
  static auto* pool = new WorkerPool(16);
  return *pool;
}

void WorkerPool::RestartEmptyQueue() {
  if (head_ < queue_.size()) return;
  queue_.clear();  // keeps its room
  head_ = 0;
}

void WorkerPool::Work() {
  for (;;) {
    Batch* batch = nullptr;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || head_ < queue_.size(); });
      if (head_ == queue_.size()) return;
      batch = queue_[head_++];
      RestartEmptyQueue();
      // Held before the queue's lock is let go: a caller that then finds its entry gone waits
      // for this worker to let go of the batch.
      std::lock_guard hold(batch->mutex);
      ++batch->holders;
    }
    batch->Drain();
    std::lock_guard lock(batch->mutex);
    --batch->holders;
    batch->finished.notify_all();  // the last use of the batch: the caller may return after it
  }
}

void WorkerPool::RunAll(std::span<const std::function<void()>> tasks, std::size_t maxParallel) {
  if (tasks.empty()) return;
  const std::size_t parallel = maxParallel == 0 ? tasks.size() : std::min(maxParallel, tasks.size());
  const std::size_t helpers = std::min(parallel - 1, threads_.size());
  Batch batch;
  batch.tasks = tasks;
  if (helpers > 0) {
    {
      std::lock_guard lock(mutex_);
      queue_.insert(queue_.end(), helpers, &batch);
    }
    // As many wakings as entries: waking every idle worker for a batch of two cost more than
    // the batch.
    for (std::size_t i = 0; i < helpers; ++i) ready_.notify_one();
  }
  batch.Drain();
  if (helpers > 0) {
    // Entries no worker took are taken back; every worker that took one holds the batch by now.
    std::lock_guard lock(mutex_);
    queue_.erase(std::remove(queue_.begin() + static_cast<std::ptrdiff_t>(head_), queue_.end(), &batch),
                 queue_.end());
    RestartEmptyQueue();
  }
  std::unique_lock lock(batch.mutex);
  batch.finished.wait(lock, [&] { return batch.Over(); });
}

}  // namespace backend
