#pragma once

#include <simdjson.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/json_text.h"

// A second, independent reading of a fuzz input with simdjson's DOM parser, against which the
// project's decoders are checked. It keeps the rules the decoders keep, written out here on its
// own rather than borrowed from them, so that a fault in theirs shows:
// - a \u escape of a surrogate that is not half of a pair reads as U+FFFD, in keys as in values
//   (Go's rule): a document whose only fault is such an escape is well formed, and its strings
//   hold U+FFFD where the escape stood;
// - depth, UTF-8 validity and numbers out of 64-bit range are not judged (see Malformed).
namespace fuzz {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The UTF-16 unit of the four hex digits at the start of `digits`, if they are four hex digits.
inline std::optional<unsigned> EscapedUnit(std::string_view digits) {
  if (digits.size() < 4) return std::nullopt;
  unsigned unit = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + 4, unit, 16);
  if (error != std::errc() || end != digits.data() + 4) return std::nullopt;
  return unit;
}

// `text` with each lone surrogate escape inside a string replaced by U+FFFD (as raw UTF-8), or
// nothing when it holds none. Escapes of a well-formed pair, and everything else, stay as written.
// Harness code, left out of the coverage as the other scans of every byte are.
QELMIRA_NO_COVERAGE inline std::optional<std::string> WithLoneSurrogatesReplaced(std::string_view text) {
  const auto surrogate = [](unsigned unit) { return unit >= 0xD800 && unit <= 0xDFFF; };
  const auto high = [](unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  std::string out;
  std::size_t copied = 0;  // text before this is in `out` already
  bool replaced = false;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!inString) {
      inString = text[i] == '"';
      continue;
    }
    if (text[i] == '"') {
      inString = false;
      continue;
    }
    if (text[i] != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      ++i;  // the escaped character, whatever it is
      continue;
    }
    const auto unit = EscapedUnit(text.substr(i + 2));
    if (!unit || !surrogate(*unit)) {
      i += 1;
      continue;
    }
    if (high(*unit) && text.substr(i + 6, 2) == "\\u") {
      const auto low = EscapedUnit(text.substr(i + 8));
      if (low && surrogate(*low) && !high(*low)) {
        i += 11;  // the pair, kept as written
        continue;
      }
    }
    out.append(text.substr(copied, i - copied)).append(kReplacement);
    copied = i + 6;
    replaced = true;
    i += 5;
  }
  if (!replaced) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

class JsonOracle {
 public:
  explicit JsonOracle(std::string_view text) : parser_(TakeParser()) {
    auto repaired = WithLoneSurrogatesReplaced(text);
    repaired_ = repaired.has_value();
    // The parser reads its padded copy of the text, so the repaired text may go once parsed.
    auto parsed = parser_->parse(repaired ? std::string_view(*repaired) : text);
    error_ = parsed.error();
    if (!error_) root_ = parsed.value_unsafe();
  }
  ~JsonOracle() { Spare().push_back(std::move(parser_)); }
  JsonOracle(const JsonOracle&) = delete;
  JsonOracle& operator=(const JsonOracle&) = delete;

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
  // Whether a lone surrogate escape was read as U+FFFD.
  bool Replaced() const { return repaired_; }

 private:
  // A parser is made once and kept for the next oracle: making one for every input (its buffers
  // sized for the deepest document) cost more than the parse.
  static std::vector<std::unique_ptr<simdjson::dom::parser>>& Spare() {
    static std::vector<std::unique_ptr<simdjson::dom::parser>> spare;
    return spare;
  }
  static std::unique_ptr<simdjson::dom::parser> TakeParser() {
    auto& spare = Spare();
    if (spare.empty()) return std::make_unique<simdjson::dom::parser>();
    auto parser = std::move(spare.back());
    spare.pop_back();
    return parser;
  }

  std::unique_ptr<simdjson::dom::parser> parser_;
  simdjson::error_code error_ = simdjson::SUCCESS;
  simdjson::dom::element root_;
  bool repaired_ = false;
};

inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The values of `object` under keys matching `key` (in any ASCII letter case unless told), in order.
inline std::vector<simdjson::dom::element> Matching(simdjson::dom::object object, std::string_view key,
                                                    bool ignoreCase = true) {
  std::vector<simdjson::dom::element> found;
  for (auto [name, value] : object) {
    if (ignoreCase ? EqualsIgnoringAsciiCase(name, key) : name == key) found.push_back(value);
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

// The value reached from `element` through members each stated once (see OnlyMember), if any.
inline std::optional<simdjson::dom::element> MemberAt(simdjson::dom::element element,
                                                      std::initializer_list<std::string_view> path) {
  for (const auto key : path) {
    if (element.type() != simdjson::dom::element_type::OBJECT) return std::nullopt;
    const auto next = OnlyMember(element.get_object().value_unsafe(), key);
    if (!next) return std::nullopt;
    element = *next;
  }
  return element;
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
