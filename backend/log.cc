#include "backend/log.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <utility>

#include "backend/json_text.h"

namespace backend::log {
namespace {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
  }
  return "error";
}

void AppendEscaped(std::string& out, std::string_view text) {
  json::AppendString(out, text, json::kLogLineStrings);
}

template <class Number>
void AppendNumber(std::string& out, Number value) {
  std::array<char, 32> digits{};
  const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), ec == std::errc{} ? end : digits.data());
}

// Writes one pair's value as JSON, whatever its kind.
struct ValueWriter {
  std::string& out;

  void operator()(const std::string& text) const { AppendEscaped(out, text); }
  void operator()(bool flag) const { out += flag ? "true" : "false"; }
  void operator()(std::int64_t number) const { AppendNumber(out, number); }
  void operator()(double number) const {
    // JSON has no NaN or infinities; those go as text so the line stays valid.
    if (std::isfinite(number)) {
      AppendNumber(out, number);
    } else if (std::isnan(number)) {
      AppendEscaped(out, "NaN");
    } else {
      AppendEscaped(out, number > 0 ? "+Inf" : "-Inf");
    }
  }
  void operator()(const backend::Error& error) const { AppendEscaped(out, error.message); }
  void operator()(const RawJson& json) const {
    if (json.text.empty()) {
      out += "null";
      return;
    }
    // Line breaks can only be whitespace between tokens of valid JSON; as blanks they keep
    // the entry on one line.
    for (const char c : json.text) {
      out.push_back(c == '\n' || c == '\r' ? ' ' : c);
    }
  }
};

// The host reads these three members with unchecked string assertions; a pair of the same
// name must not shadow them.
std::string_view ReservedPrefix(std::string_view key) {
  return key == "@level" || key == "@message" || key == "@timestamp" ? "_" : "";
}

void AppendTwoDigits(std::string& out, long value) {
  out.push_back(static_cast<char>('0' + (value / 10 % 10)));
  out.push_back(static_cast<char>('0' + (value % 10)));
}

// "2006-01-02T15:04:05.000000-07:00" in local time, "Z" for UTC.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(when);
  const auto micros = duration_cast<microseconds>(when - seconds).count();
  const std::time_t unix = system_clock::to_time_t(seconds);
  std::tm local{};
  if (localtime_r(&unix, &local) == nullptr) {
    gmtime_r(&unix, &local);
    local.tm_gmtoff = 0;
  }
  std::array<char, 32> buffer{};
  const std::size_t length = std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%S", &local);
  out.append(buffer.data(), length);
  out.push_back('.');
  std::array<char, 6> fraction{};
  auto remaining = micros;
  for (auto digit = fraction.rbegin(); digit != fraction.rend(); ++digit, remaining /= 10) {
    *digit = static_cast<char>('0' + (remaining % 10));
  }
  out.append(fraction.data(), fraction.size());
  long offset = local.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  offset = offset < 0 ? -offset : offset;
  AppendTwoDigits(out, offset / 3600);
  out.push_back(':');
  AppendTwoDigits(out, offset / 60 % 60);
}

class FileDescriptorSink final : public Sink {
 public:
  explicit FileDescriptorSink(int fd) : fd_(fd) {}

  void Write(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t written = ::write(fd_, line.data(), line.size());
      if (written >= 0) {
        line.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      // Nobody reads our log any more: the host is gone, and so should we be.
      if (errno == EPIPE) {
        ::_exit(1);
      }
      return;  // Any other failure loses this line, which is all a logger can do about it.
    }
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<Sink> StandardErrorSink() { return std::make_shared<FileDescriptorSink>(STDERR_FILENO); }

std::string FormatEntry(Level level, std::string_view message, std::chrono::system_clock::time_point when,
                        std::initializer_list<Pair> pairs) {
  std::string line;
  line.reserve(96 + message.size());
  line += R"({"@level":")";
  line += LevelName(level);
  line += R"(","@message":)";
  AppendEscaped(line, message);
  line += R"(,"@timestamp":")";
  AppendTimestamp(line, when);
  line.push_back('"');
  for (const Pair& pair : pairs) {
    line.push_back(',');
    std::string key(ReservedPrefix(pair.key));
    key += pair.key;
    AppendEscaped(line, key);
    line.push_back(':');
    std::visit(ValueWriter{line}, pair.value);
  }
  line += "}\n";
  return line;
}

Logger::Logger(std::shared_ptr<Sink> sink, Clock clock) : sink_(std::move(sink)), clock_(std::move(clock)) {}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Pair> pairs) {
  const std::lock_guard lock(mutex_);
  if (!sink_) {
    return;
  }
  sink_->Write(FormatEntry(level, message, clock_ ? clock_() : std::chrono::system_clock::now(), pairs));
}

void Logger::Debug(std::string_view message, std::initializer_list<Pair> pairs) {
  Log(Level::Debug, message, pairs);
}
void Logger::Info(std::string_view message, std::initializer_list<Pair> pairs) {
  Log(Level::Info, message, pairs);
}
void Logger::Warn(std::string_view message, std::initializer_list<Pair> pairs) {
  Log(Level::Warn, message, pairs);
}
void Logger::Error(std::string_view message, std::initializer_list<Pair> pairs) {
  Log(Level::Error, message, pairs);
}

void Logger::Reset(std::shared_ptr<Sink> sink, Clock clock) {
  const std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
  clock_ = std::move(clock);
}

Logger& Default() {
  // Never destroyed: threads may still log while the process runs its exit handlers.
  static auto* const logger = new Logger(StandardErrorSink());
  return *logger;
}

}  // namespace backend::log
