// The shared workers: every task runs once, no more at once than asked, nested batches finish
// even when every worker is busy, and nothing runs after RunAll returns.
#include "backend/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace backend {
namespace {

// A task that notes how many run beside it.
struct Overlap {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};

  // With `awaitCompany`, a task waits (up to a generous bound) until some two have run side by
  // side, so a busy machine that is slow to wake a worker cannot hide the overlap.
  std::function<void()> Task(bool awaitCompany) {
    return [this, awaitCompany] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (awaitCompany && most.load() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --running;
      ++runs;
    };
  }
};

TEST(WorkerPool, RunsEveryTaskOnceWithinTheBound) {
  WorkerPool pool(8);
  for (const std::size_t bound : {std::size_t{1}, std::size_t{3}, std::size_t{0}}) {
    SCOPED_TRACE(bound);
    Overlap overlap;
    std::vector<std::function<void()>> tasks(20, overlap.Task(/*awaitCompany=*/bound != 1));
    pool.RunAll(tasks, bound);
    EXPECT_EQ(overlap.runs, 20);
    EXPECT_EQ(overlap.running, 0);  // all finished before RunAll returned
    EXPECT_LE(overlap.most, bound == 0 ? 9 : static_cast<int>(bound));
    if (bound != 1) EXPECT_GT(overlap.most, 1);
  }
}

TEST(WorkerPool, NestedBatchesFinishWhenEveryWorkerWaits) {
  WorkerPool pool(2);
  std::atomic<int> leaves{0};
  std::vector<std::function<void()>> outer(6, [&] {
    std::vector<std::function<void()>> inner(5, [&] { ++leaves; });
    pool.RunAll(inner);
  });
  pool.RunAll(outer, 4);
  EXPECT_EQ(leaves, 30);
}

}  // namespace
}  // namespace backend
