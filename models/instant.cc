/*
 * Converts instants between RFC 3339 text, a count of seconds plus nanoseconds, and the backend's
 * single nanosecond count. Parsing moves one cursor left to right through the text, each helper
 * advancing it only on success, and then folds date, time and offset into UTC seconds. Formatting
 * runs the other way from those seconds. Both directions keep nanos in 0..999999999 by rounding
 * seconds down, also before 1970.
 */
#include "models/instant.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace models {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Reads exactly `count` digits at `pos`; advances `pos` past them.
bool ReadDigits(std::string_view text, std::size_t& pos, int count, int& value) {
  // Checked up front, so the loop never indexes past the end.
  if (pos + count > text.size()) {
    return false;
  }
  value = 0;
  for (int i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// Consumes one required character, or leaves `pos` where it is.
bool Expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) {
    return false;
  }
  ++pos;
  return true;
}

}  // namespace

backend::Time Instant::ToTime() const {
  // Unsigned arithmetic wraps instead of overflowing.
  auto total = static_cast<std::uint64_t>(seconds) * static_cast<std::uint64_t>(kNanosPerSecond) +
               static_cast<std::uint64_t>(nanos);
  return backend::Time(std::chrono::nanoseconds(static_cast<std::int64_t>(total)));
}

Instant Instant::FromTime(backend::Time time) {
  std::int64_t count = time.time_since_epoch().count();
  std::int64_t seconds = count / kNanosPerSecond;
  std::int64_t nanos = count % kNanosPerSecond;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. A
  // count of -1 gives 0 and -1 here, and becomes second -1 with nanos 999999999.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  return Instant{seconds, static_cast<std::int32_t>(nanos)};
}

std::optional<Instant> ParseRfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !ReadDigits(text, pos, 2, day) || !Expect(text, pos, 'T') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, minute) ||
      !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, second)) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so February 30 fails here. A leap second written as
  // 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }

  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Stops at a tenth digit before it is added, which keeps nanos within 32 bits.
      if (++digits > 9) {
        return std::nullopt;
      }
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) {
      return std::nullopt;
    }
    // Scales to nanoseconds by place: ".5" reads as 5 and takes eight more zeros to become
    // 500000000.
    for (int i = digits; i < 9; ++i) {
      nanos *= 10;
    }
  }

  int offsetSeconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offsetHours = 0;
    int offsetMinutes = 0;
    if (!ReadDigits(text, pos, 2, offsetHours) || !Expect(text, pos, ':') ||
        !ReadDigits(text, pos, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    offsetSeconds = sign * (offsetHours * 3600 + offsetMinutes * 60);
  } else {
    return std::nullopt;
  }
  // Anything after the zone, even a space, fails the parse.
  if (pos != text.size()) {
    return std::nullopt;
  }

  std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  // The offset is local time minus UTC, hence subtracted: 23:07:47-04:00 has offset -14400 and
  // lands on 03:07:47 the next day.
  std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  return Instant{seconds, nanos};
}

std::optional<std::string> FormatRfc3339(Instant instant) {
  using namespace std::chrono;
  std::int64_t days = instant.seconds / 86400;
  std::int64_t secondOfDay = instant.seconds % 86400;
  // Same rounding down as in FromTime: second -1 becomes day -1, second 86399, which is
  // 1969-12-31T23:59:59Z.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  constexpr std::int64_t kFirstDay = sys_days(year(0) / January / 1).time_since_epoch().count();
  constexpr std::int64_t kLastDay = sys_days(year(9999) / December / 31).time_since_epoch().count();
  // Tested on the day count, before it is narrowed to a calendar date. A parsed text can fail
  // here: 0000-01-01T00:00:00+01:00 falls in the year before 0000 once in UTC.
  if (days < kFirstDay || days > kLastDay || instant.nanos < 0 || instant.nanos >= kNanosPerSecond) {
    return std::nullopt;
  }
  year_month_day date{sys_days(std::chrono::days(days))};

  std::array<char, 40> buffer{};
  int length = std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02uT%02d:%02d:%02d",
                             static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                             static_cast<unsigned>(date.day()), static_cast<int>(secondOfDay / 3600),
                             static_cast<int>(secondOfDay / 60 % 60), static_cast<int>(secondOfDay % 60));
  std::string text(buffer.data(), static_cast<std::size_t>(length));
  if (instant.nanos != 0) {
    std::array<char, 16> fraction{};
    std::snprintf(fraction.data(), fraction.size(), ".%09d", instant.nanos);
    std::string_view digits(fraction.data());
    // Nanos is not zero, so a nonzero digit ends the loop before it reaches the dot; 500000000
    // shrinks to ".5".
    while (digits.back() == '0') {
      digits.remove_suffix(1);
    }
    text += digits;
  }
  text += 'Z';
  return text;
}

}  // namespace models
