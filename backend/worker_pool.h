#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace backend {

// A few threads that the whole process shares for the parts of a call that may run side by
// side. Work is handed over as a batch that the caller waits for, and the caller runs what no
// worker has taken yet, so batches may nest without ever waiting for a free thread and
// nothing runs after the batch's call has returned. Nor does anything of the batch outlive the
// call: it lives on the caller's stack, and a steady flow of batches allocates nothing.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's pool: sixteen threads, enough for ten queries' page walks at once.
  static WorkerPool& Shared();

  // Runs every task, at most `maxParallel` at once (0: as many as there are), and returns when
  // all have finished.
  void RunAll(std::span<const std::function<void()>> tasks, std::size_t maxParallel = 0);

 private:
  struct Batch;
  void Work();
  void RestartEmptyQueue();  // under mutex_: an emptied queue starts again at its front

  std::mutex mutex_;
  std::condition_variable ready_;
  // One entry per worker wanted by a batch, from `head_` on; its room is kept as it empties.
  std::vector<Batch*> queue_;
  std::size_t head_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace backend
