#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/log.h"

namespace testsupport {

// A logger sink that keeps every line it is given.
class LineSink final : public backend::log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines so far, leaving none behind.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Collects the default logger's lines while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<LineSink>()) { backend::log::Default().Reset(sink_); }
  ~LogCapture() { backend::log::Default().Reset(backend::log::StandardErrorSink()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }
  std::vector<std::string> Take() { return sink_->Take(); }
  std::string All() const {
    std::string all;
    for (const std::string& line : Lines()) all += line;
    return all;
  }

 private:
  std::shared_ptr<LineSink> sink_;
};

}  // namespace testsupport
