#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace models::detail {

// Digits with an optional leading minus sign, fitting in 64 bits: the content of an int64
// written as JSON text.
inline std::optional<std::int64_t> ParseInt64Text(std::string_view text) {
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
