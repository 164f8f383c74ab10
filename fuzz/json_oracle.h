#pragma once

#include <simdjson.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A second, independent reading of a fuzz input with simdjson's DOM parser, against which the
// project's decoders are checked.
namespace fuzz {

class JsonOracle {
 public:
  explicit JsonOracle(std::string_view text) : padded_(text) {
    auto parsed = parser_.parse(padded_);
    error_ = parsed.error();
    if (!error_) root_ = parsed.value_unsafe();
  }

  bool WellFormed() const { return !error_; }
  // Not JSON at all. Depth, UTF-8 validity and numbers out of 64-bit range are left out: readers
  // may judge those differently without being wrong.
  bool Malformed() const {
    using enum simdjson::error_code;
    return error_ && error_ != DEPTH_ERROR && error_ != UTF8_ERROR && error_ != NUMBER_ERROR &&
           error_ != CAPACITY && error_ != MEMALLOC;
  }
  bool RootIs(simdjson::dom::element_type type) const { return WellFormed() && root_.type() == type; }
  // A record reads only from an object or null.
  bool RootIsNoRecord() const {
    using enum simdjson::dom::element_type;
    return WellFormed() && !RootIs(OBJECT) && !RootIs(NULL_VALUE);
  }
  simdjson::dom::element Root() const { return root_; }

 private:
  simdjson::padded_string padded_;
  simdjson::dom::parser parser_;
  simdjson::error_code error_ = simdjson::SUCCESS;
  simdjson::dom::element root_;
};

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The values of `object` under keys matching `key` in any ASCII letter case, in order.
inline std::vector<simdjson::dom::element> Matching(simdjson::dom::object object, std::string_view key) {
  std::vector<simdjson::dom::element> found;
  for (auto [name, value] : object) {
    if (EqualsIgnoringAsciiCase(name, key)) found.push_back(value);
  }
  return found;
}

// The one value under a key matching `key`, when exactly one key matches; with none or several
// the rules need more than a lookup, and the oracle says nothing.
inline std::optional<simdjson::dom::element> OnlyMember(simdjson::dom::object object, std::string_view key) {
  auto found = Matching(object, key);
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

// A table key read as a decimal 64-bit integer: an optional sign, then digits only (leading
// zeros allowed).
inline std::optional<std::int64_t> DecimalKey(std::string_view key) {
  const bool negative = key.starts_with('-');
  if (negative || key.starts_with('+')) key.remove_prefix(1);
  if (key.empty() || key.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto* end = key.data() + key.size();
  auto [ptr, error] = std::from_chars(key.data(), end, magnitude);
  if (error != std::errc() || ptr != end) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace fuzz
