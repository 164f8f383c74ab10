#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "backend/result.h"

namespace backend::log {

enum class Level { Debug, Info, Warn, Error };

// A value that is already JSON text (a record written out whole, for instance).
struct RawJson {
  std::string text;
};

using Value = std::variant<std::string, std::int64_t, double, bool, Error, RawJson>;

struct Pair {
  std::string key;
  Value value;
};

// Where finished lines go; each call receives one whole line, newline included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// The process's standard error as it was at start. A write that fails because the
// reading end is gone (the host died) ends the process.
std::shared_ptr<Sink> StandardErrorSink();

using Clock = std::function<std::chrono::system_clock::time_point()>;

// One JSON object per line: "@level", "@message", "@timestamp" (local time, RFC 3339 with
// six fractional digits), then the pairs in the order given. Entries are serialized.
class Logger {
 public:
  explicit Logger(std::shared_ptr<Sink> sink, Clock clock = std::chrono::system_clock::now);

  void Log(Level level, std::string_view message, std::initializer_list<Pair> pairs = {});
  void Debug(std::string_view message, std::initializer_list<Pair> pairs = {});
  void Info(std::string_view message, std::initializer_list<Pair> pairs = {});
  void Warn(std::string_view message, std::initializer_list<Pair> pairs = {});
  void Error(std::string_view message, std::initializer_list<Pair> pairs = {});

  // For tests: swap where entries go and which clock stamps them.
  void Reset(std::shared_ptr<Sink> sink, Clock clock = std::chrono::system_clock::now);

 private:
  std::mutex mutex_;
  std::shared_ptr<Sink> sink_;
  Clock clock_;
};

// The process-wide default logger, writing to standard error.
Logger& Default();

// Formats one entry as its line (without taking any lock); exposed for tests.
std::string FormatEntry(Level level, std::string_view message, std::chrono::system_clock::time_point when,
                        std::initializer_list<Pair> pairs);

}  // namespace backend::log
