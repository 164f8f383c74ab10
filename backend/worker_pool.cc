#include "backend/worker_pool.h"

#include <algorithm>
#include <atomic>

namespace backend {

struct WorkerPool::Batch {
  std::span<const std::function<void()>> tasks;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;  // guarded by mutex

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

void WorkerPool::Work() {
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    batch->Drain();
  }
}

void WorkerPool::RunAll(std::span<const std::function<void()>> tasks, std::size_t maxParallel) {
  if (tasks.empty()) return;
  const std::size_t parallel = maxParallel == 0 ? tasks.size() : std::min(maxParallel, tasks.size());
  const std::size_t helpers = std::min(parallel - 1, threads_.size());
  auto batch = std::make_shared<Batch>();
  batch->tasks = tasks;
  if (helpers > 0) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(batch);
    }
    if (helpers == 1) {
      ready_.notify_one();
    } else {
      ready_.notify_all();
    }
  }
  batch->Drain();
  std::unique_lock lock(batch->mutex);
  batch->finished.wait(lock, [&] { return batch->done == tasks.size(); });
}

}  // namespace backend
