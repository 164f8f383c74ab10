#pragma once

#include <barrier>
#include <functional>
#include <thread>
#include <vector>

namespace races {

// Runs `work(thread index)` on `threads` threads that start together, and returns when all end.
inline void Together(int threads, const std::function<void(int)>& work) {
  std::barrier start(threads);
  std::vector<std::jthread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      start.arrive_and_wait();
      work(i);
    });
  }
}

}  // namespace races
