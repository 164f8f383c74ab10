#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/frame.h"

namespace models {

// A point in time with nanosecond precision, as the web API writes it in RFC 3339 text. Held in
// UTC, so two instants written with different offsets compare by the moment they name.
struct Instant {
  std::int64_t seconds = 0;  // since the Unix epoch
  std::int32_t nanos = 0;    // 0..999999999

  friend auto operator<=>(const Instant&, const Instant&) = default;

  // Nanoseconds since the epoch; instants beyond the range of 64-bit nanoseconds wrap around.
  backend::Time ToTime() const;
  static Instant FromTime(backend::Time time);
};

// "2020-06-28T03:07:47Z", "2020-06-27T23:07:47.5-04:00": date, T, time, an optional fraction of
// up to nine digits, then Z or a numeric offset. Every field is range-checked.
std::optional<Instant> ParseRfc3339(std::string_view text);

// UTC with Z and the shortest fraction that keeps every nanosecond; none for years outside
// 0000..9999, which RFC 3339 cannot write.
std::optional<std::string> FormatRfc3339(Instant instant);

}  // namespace models
