#include "backend/log.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <utility>

namespace backend::log {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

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

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0 when it is not one.
// When it is not, `*invalidLength` is the length of the maximal ill-formed prefix, which is
// replaced by a single U+FFFD (the usual "maximal subpart" rule).
std::size_t Utf8SequenceLength(std::string_view text, std::size_t* invalidLength) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      secondLow = 0xA0;  // no overlong forms
    }
    if (lead == 0xED) {
      secondHigh = 0x9F;  // no surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      secondLow = 0x90;  // no overlong forms
    }
    if (lead == 0xF4) {
      secondHigh = 0x8F;  // nothing above U+10FFFF
    }
  } else {
    *invalidLength = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool fits = i < text.size() && (i == 1 ? byte(i) >= secondLow && byte(i) <= secondHigh
                                                 : byte(i) >= 0x80 && byte(i) <= 0xBF);
    if (!fits) {
      *invalidLength = i;
      return 0;
    }
  }
  return length;
}

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t invalidLength = 0;
      const std::size_t length = Utf8SequenceLength(text.substr(i), &invalidLength);
      if (length == 0) {
        out += kReplacementCharacter;
        i += invalidLength;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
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
