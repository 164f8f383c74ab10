#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace models::detail {

// Digits with an optional leading minus sign, fitting in 64 bits: the content of an int64
// written as JSON text.
inline std::optional<std::int64_t> ParseInt64Text(std::string_view text) {
  // Up to 19 digits (every id and hash the web API writes) fit an unsigned 64-bit magnitude: read
  // in line, which from_chars is not, and which map keys and ids cost most of their time in.
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (!digits.empty() && digits.size() <= 19) {
    std::uint64_t magnitude = 0;
    for (const char c : digits) {
      const auto digit = static_cast<unsigned char>(c - '0');
      if (digit > 9) return std::nullopt;
      magnitude = (magnitude * 10) + digit;
    }
    if (magnitude > (negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1)) return std::nullopt;
    return static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  return value;
}

// A key of an integer-keyed map or definition table: an optional sign, then digits.
inline std::optional<std::int64_t> ParseIntegerKey(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') {
      return std::nullopt;
    }
  }
  return ParseInt64Text(text);
}

}  // namespace models::detail
