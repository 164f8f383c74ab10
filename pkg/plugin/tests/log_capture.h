/*
 * Swaps the default logger's sink for one that keeps lines in memory, so tests can assert on them.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/log.h"

namespace plugin::testing {

// Collects the default logger's lines while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { backend::log::Default().Reset(sink_); }
  // Installs a standard-error sink, not the one found at construction, so captures must not be
  // nested.
  ~LogCapture() { backend::log::Default().Reset(backend::log::StandardErrorSink()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    // Returns a copy made under the lock, since other threads may still be logging.
    std::lock_guard lock(sink_->mutex);
    return sink_->lines;
  }

 private:
  struct Sink final : backend::log::Sink {
    void Write(std::string_view line) override {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace plugin::testing
