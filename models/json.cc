#include "models/json.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/json_text.h"

namespace models {

PaddedJson PadForParsing(std::string& body) {
  if (body.capacity() - body.size() < simdjson::SIMDJSON_PADDING) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  }
  return PaddedJson(body);
}

namespace detail {
namespace {

std::string_view KindName(Element e) {
  switch (e.type()) {
    case element_type::ARRAY:
      return "an array";
    case element_type::OBJECT:
      return "an object";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "a number";
    case element_type::STRING:
      return "a string";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "a value";
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kReplacementEscape = "\\ufffd";

std::optional<std::uint32_t> HexUnit(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::uint32_t unit = 0;
  for (const char c : text.substr(0, 4)) {
    unit <<= 4U;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A number token starts after one of these (anything else before it is malformed either way).
bool StartsToken(std::string_view json, std::size_t at) {
  return at == 0 || std::string_view(" \t\r\n,:[").find(json[at - 1]) != std::string_view::npos;
}
// And ends before anything else than these.
bool EndsToken(std::string_view json, std::size_t at) {
  return at >= json.size() || std::string_view("0123456789.eE").find(json[at]) == std::string_view::npos;
}

// Go reads the integer -0 into a float64 as negative zero (and into an int64 as 0), but
// simdjson's document keeps only the integer 0. Such a token is read as kNegativeZeroInteger
// instead, an unsigned number the codecs know; the one token written as that number is read as
// the number below it, which every codec reads alike (the same double, the same range failure).
constexpr std::string_view kNegativeZeroText = "18446744073709551615";  // kNegativeZeroInteger
constexpr std::string_view kNegativeZeroTextMoved = "18446744073709551614";
static_assert(kNegativeZeroInteger == 18446744073709551615U);

// simdjson reads no integer beyond 64 bits, where Go reads one into a float64 (and the writer,
// as Go's, writes doubles below 1e21 without an exponent): such a token is read as itself with
// ".0" after it, the same double.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool BeyondIntegers(std::string_view magnitude, bool negative) {
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  return magnitude.size() > limit.size() || (magnitude.size() == limit.size() && magnitude > limit);
}

// Over-approximates: a "-0", or a run of digits that may be beyond 64 bits (the marker among
// them), anywhere, even in a string, takes the slower path. Like the surrogate prescan below, it
// carries no coverage: the path it picks shows in the code that runs after it.
QELMIRA_NO_COVERAGE bool HasNegativeZeroOrMarker(std::string_view json) {
  for (std::size_t at = json.find("-0"); at != std::string_view::npos; at = json.find("-0", at + 2)) {
    if (EndsToken(json, at + 2)) return true;
  }
  // 20 digits, or "-" and 19: the ids of 19 digits every reply holds stay on the fast path.
  // Every run of 19 digits holds a byte at a multiple of 19, so only those bytes are looked at
  // first; a byte at byte, this scan cost a quarter of a table's decode.
  constexpr std::size_t kRun = 19;
  for (std::size_t at = kRun - 1; at < json.size(); at += kRun) {
    if (!IsDigit(json[at])) continue;
    std::size_t begin = at;
    while (begin > 0 && IsDigit(json[begin - 1])) --begin;
    std::size_t end = at + 1;
    while (end < json.size() && IsDigit(json[end])) ++end;
    const std::size_t run = end - begin;
    if (run > kRun || (run == kRun && begin > 0 && json[begin - 1] == '-')) return true;
    while (at + kRun < end) at += kRun;  // the run's other bytes at a multiple are seen
  }
  return false;
}

// What a text holds that the repair must mend; a repair told of only some of them copies the
// bytes of the others as they are.
struct RepairNeeds {
  bool utf8 = true;     // ill-formed UTF-8, or a surrogate escape
  bool numbers = true;  // a -0, or a run of digits that may be beyond 64 bits
};

// The bytes the repair copies as they are, inside a string and outside; it looks at every other one.
struct RepairPlainBytes {
  backend::json::ByteSet inString{};
  backend::json::ByteSet outside{};
  constexpr explicit RepairPlainBytes(RepairNeeds needs) {
    for (std::size_t c = 0; c < 256; ++c) inString[c] = outside[c] = c < 0x80 || !needs.utf8;
    inString['"'] = inString['\\'] = false;
    outside['"'] = false;
    if (needs.numbers) {
      outside['-'] = false;
      for (char digit = '0'; digit <= '9'; ++digit) outside[static_cast<unsigned char>(digit)] = false;
    }
  }
};
// By needs: index 1 for UTF-8, 2 for numbers.
constexpr std::array<RepairPlainBytes, 4> kRepairPlainBytes{
    RepairPlainBytes({.utf8 = false, .numbers = false}), RepairPlainBytes({.utf8 = true, .numbers = false}),
    RepairPlainBytes({.utf8 = false, .numbers = true}), RepairPlainBytes({.utf8 = true, .numbers = true})};

// Go's decoder reads an ill-formed UTF-8 byte, and a surrogate escape that is not half of a pair,
// as U+FFFD (one for each such byte, one for each such escape) rather than failing the document.
// The text is repaired so before parsing. Outside strings such bytes are malformed JSON either way.
// Outside strings, the integer -0 is rewritten as told at kNegativeZeroText.
std::string RepairedAsGoReadsIt(std::string_view json, RepairNeeds needs) {
  const RepairPlainBytes& plainBytes = kRepairPlainBytes[(needs.utf8 ? 1U : 0U) | (needs.numbers ? 2U : 0U)];
  std::string out;
  out.reserve(json.size() + 16);
  bool inString = false;
  for (std::size_t i = 0; i < json.size();) {
    // Runs of plain bytes are copied whole: byte by byte, the copy cost more than the parse.
    const std::size_t plain =
        backend::json::EndOfPlainRun(json, i, inString ? plainBytes.inString : plainBytes.outside);
    out.append(json.substr(i, plain - i));
    i = plain;
    if (i == json.size()) break;
    const auto c = static_cast<unsigned char>(json[i]);
    if (c >= 0x80) {
      const backend::json::Utf8Sequence sequence = backend::json::NextUtf8Sequence(json.substr(i));
      if (sequence.valid) {
        out.append(json.substr(i, sequence.length));
      } else {
        for (std::size_t byte = 0; byte < sequence.length; ++byte) out.append(kReplacementCharacter);
      }
      i += sequence.length;
      continue;
    }
    if (inString && c == '\\' && i + 1 < json.size()) {
      if (json[i + 1] == 'u') {
        if (const auto unit = HexUnit(json.substr(i + 2));
            unit && (IsHighSurrogate(*unit) || IsLowSurrogate(*unit))) {
          if (IsHighSurrogate(*unit) && json.substr(i + 6, 2) == "\\u") {
            if (const auto low = HexUnit(json.substr(i + 8)); low && IsLowSurrogate(*low)) {
              out.append(json.substr(i, 12));
              i += 12;
              continue;
            }
          }
          out.append(kReplacementEscape);
          i += 6;
          continue;
        }
      }
      out.append(json.substr(i, 2));
      i += 2;
      continue;
    }
    if (!inString && (c == '-' || IsDigit(static_cast<char>(c))) && StartsToken(json, i)) {
      const std::size_t digits = i + (c == '-' ? 1 : 0);
      std::size_t end = digits;
      while (end < json.size() && IsDigit(json[end])) ++end;
      const std::string_view magnitude = json.substr(digits, end - digits);
      if (EndsToken(json, end) && !magnitude.starts_with('0') && BeyondIntegers(magnitude, c == '-')) {
        out.append(json.substr(i, end - i)).append(".0");
        i = end;
        continue;
      }
      if (c == '-' && json.substr(i, 2) == "-0" && EndsToken(json, i + 2)) {
        out.append(kNegativeZeroText);
        i += 2;
        continue;
      }
      if (json.substr(i, kNegativeZeroText.size()) == kNegativeZeroText &&
          EndsToken(json, i + kNegativeZeroText.size())) {
        out.append(kNegativeZeroTextMoved);
        i += kNegativeZeroText.size();
        continue;
      }
      if (end > digits) {  // an integer part kept as written: copied whole, not digit by digit
        out.append(json.substr(i, end - i));
        i = end;
        continue;
      }
    }
    if (c == '"') inString = !inString;
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

}  // namespace

// A \u escape of a surrogate, in either letter case: the only escapes that may need a repair.
QELMIRA_NO_COVERAGE bool fast::HasSurrogateEscape(std::string_view json) {
  for (std::size_t at = json.find("\\u"); at != std::string_view::npos; at = json.find("\\u", at + 2)) {
    const auto unit = HexUnit(json.substr(at + 2));
    if (unit && (IsHighSurrogate(*unit) || IsLowSurrogate(*unit))) return true;
  }
  return false;
}

bool Context::WrongKind(std::string_view expected, Element found) {
  std::string reason = "expected ";
  reason += expected;
  reason += ", found ";
  reason += KindName(found);
  return Fail(reason);
}

void Context::PrependKey(std::string_view key) {
  std::string path(key);
  if (!path_.empty() && path_.front() != '[') {
    path += '.';
  }
  path_.insert(0, path);
}

void Context::PrependIndex(std::size_t index) {
  std::string path = "[" + std::to_string(index) + "]";
  if (!path_.empty() && path_.front() != '[') {
    path += '.';
  }
  path_.insert(0, path);
}

std::string Context::Message() const {
  if (path_.empty()) {
    return "json: cannot decode: " + reason_;
  }
  return "json: cannot decode \"" + path_ + "\": " + reason_;
}

namespace {
template <class Parser>
struct KeptParsers {
  std::mutex mutex;
  std::vector<std::unique_ptr<Parser>> free;

  static KeptParsers& Get() {
    static auto* kept = new KeptParsers;  // never destroyed: a lease may end after statics go
    return *kept;
  }
};
}  // namespace

template <class Parser>
ParserLease<Parser>::ParserLease(std::size_t bytes) : kept_(bytes <= kKeptParserBytes) {
  if (kept_) {
    KeptParsers<Parser>& kept = KeptParsers<Parser>::Get();
    std::lock_guard lock(kept.mutex);
    if (!kept.free.empty()) {
      parser_ = std::move(kept.free.back());
      kept.free.pop_back();
    }
  }
  if (!parser_) parser_ = std::make_unique<Parser>();
}

template <class Parser>
ParserLease<Parser>::~ParserLease() {
  if (!kept_) return;
  KeptParsers<Parser>& kept = KeptParsers<Parser>::Get();
  std::lock_guard lock(kept.mutex);
  if (kept.free.size() < kKeptParsers) kept.free.push_back(std::move(parser_));
}

template class ParserLease<simdjson::dom::parser>;
template class ParserLease<simdjson::ondemand::parser>;

simdjson::simdjson_result<Element> Parse(simdjson::dom::parser& parser, std::string_view json, bool padded) {
  const RepairNeeds needs{
      .utf8 = !simdjson::validate_utf8(json.data(), json.size()) || fast::HasSurrogateEscape(json),
      .numbers = HasNegativeZeroOrMarker(json)};
  if (!needs.utf8 && !needs.numbers) {
    return parser.parse(json.data(), json.size(), /*realloc_if_needed=*/!padded);
  }
  // The parsed document keeps copies of its strings, so the repaired text may go once it is parsed.
  const std::string repaired = RepairedAsGoReadsIt(json, needs);
  return parser.parse(repaired.data(), repaired.size(), /*realloc_if_needed=*/true);
}

backend::Error MalformedJson(simdjson::error_code error) {
  return backend::Error{std::string("json: malformed: ") + simdjson::error_message(error)};
}

backend::Error NotAnObject() { return backend::Error{"json: cannot decode: expected an object"}; }

}  // namespace detail
}  // namespace models
