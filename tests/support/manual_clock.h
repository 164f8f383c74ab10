#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "backend/context.h"

namespace testsupport {

// A steady clock that moves only when told, for ages and back-offs. Copies share one time.
class ManualClock {
 public:
  std::function<backend::SteadyTime()> Clock() const {
    return [seconds = seconds_] { return backend::SteadyTime(std::chrono::seconds(seconds->load())); };
  }
  void Advance(std::chrono::seconds by) const { *seconds_ += by.count(); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> seconds_ = std::make_shared<std::atomic<std::int64_t>>(1000);
};

}  // namespace testsupport
