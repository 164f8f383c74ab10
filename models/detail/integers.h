#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace models::detail {

// Whether the eight bytes at `text` are all ASCII digits; if so, their value.
inline std::optional<std::uint32_t> EightDigits(const char* text) {
  std::uint64_t chunk = 0;
  std::memcpy(&chunk, text, sizeof chunk);
  if constexpr (std::endian::native == std::endian::big) chunk = std::byteswap(chunk);
  // A byte is a digit when its high half is 3 and adding 6 leaves it so.
  if ((((chunk & 0xF0F0F0F0F0F0F0F0U) | (((chunk + 0x0606060606060606U) & 0xF0F0F0F0F0F0F0F0U) >> 4))) !=
      0x3333333333333333U) {
    return std::nullopt;
  }
  // Pairs, then fours, then all eight, the first byte the most significant digit.
  chunk -= 0x3030303030303030U;
  chunk = (chunk * 10) + (chunk >> 8);
  chunk = (((chunk & 0x000000FF000000FFU) * 0x000F424000000064U) +
           (((chunk >> 16) & 0x000000FF000000FFU) * 0x0000271000000001U)) >>
          32;
  return static_cast<std::uint32_t>(chunk);
}

// Digits with an optional leading minus sign, fitting in 64 bits: the content of an int64
// written as JSON text.
inline std::optional<std::int64_t> ParseInt64Text(std::string_view text) {
  // Up to 19 digits (every id and hash the web API writes) fit an unsigned 64-bit magnitude: read
  // in line, eight at a time, which map keys and ids cost most of their time in.
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (!digits.empty() && digits.size() <= 19) {
    std::uint64_t magnitude = 0;
    std::size_t at = 0;
    for (; at + 8 <= digits.size(); at += 8) {
      const auto eight = EightDigits(digits.data() + at);
      if (!eight) return std::nullopt;
      magnitude = (magnitude * 100'000'000U) + *eight;
    }
    for (; at < digits.size(); ++at) {
      const auto digit = static_cast<unsigned char>(digits[at] - '0');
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
