#pragma once

// JSON text at the bottom of every layer: the UTF-8 check, the string escaper and the compact
// writer. Log lines and reply bodies escape strings by different rules, each named below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/result.h"

// On a scan that only skips bytes of no interest: a fuzzer's coverage learns nothing from its
// comparisons, one per byte, and under coverage each one calls a hook that costs more than the
// comparison. The code after the scan, where the bytes of interest are handled, keeps its coverage.
// Never in line: coverage is added after inlining, so a scan inlined into its caller would get
// the caller's.
#if defined(__clang__)
#define QELMIRA_NO_COVERAGE __attribute__((no_sanitize("coverage"), noinline))
#else
#define QELMIRA_NO_COVERAGE
#endif

namespace backend::json {

// A byte class by byte value, such as the bytes a scan may skip.
using ByteSet = std::array<bool, 256>;

// The index of the first byte at or after `from` that is not in `plain`, or text.size().
QELMIRA_NO_COVERAGE inline std::size_t EndOfPlainRun(std::string_view text, std::size_t from,
                                                     const ByteSet& plain) {
  while (from < text.size() && plain[static_cast<unsigned char>(text[from])]) ++from;
  return from;
}

// The UTF-8 sequence at the start of a non-empty text: `length` bytes that are well formed (no
// overlong forms, no surrogates, nothing above U+10FFFF), or, when `valid` is false, the length
// of its maximal ill-formed prefix (the "maximal subpart" that one U+FFFD replaces).
struct Utf8Sequence {
  std::size_t length = 0;
  bool valid = false;
};
Utf8Sequence NextUtf8Sequence(std::string_view text);

// How a string literal is written; every rule yields valid JSON in valid UTF-8.
struct StringRule {
  // Ill-formed UTF-8 becomes U+FFFD: escaped as \ufffd once per byte, or else written as its
  // UTF-8 bytes once per maximal ill-formed prefix.
  bool escapeReplacementPerByte = false;
  bool escapeHtml = false;                 // <, > and & as \u003c, \u003e and \u0026
  bool escapeLineSeparators = false;       // U+2028 and U+2029, which end lines in JavaScript
  bool shortBackspaceAndFormFeed = false;  // \b and \f rather than \u0008 and \u000c
  bool escapeDelete = false;               // 0x7F as \u007f
};

// Log lines, as the host's log reader expects them.
inline constexpr StringRule kLogLineStrings{.escapeReplacementPerByte = false,
                                            .escapeHtml = false,
                                            .escapeLineSeparators = false,
                                            .shortBackspaceAndFormFeed = true,
                                            .escapeDelete = true};
// Reply bodies, safe to embed in HTML and JavaScript.
inline constexpr StringRule kReplyBodyStrings{.escapeReplacementPerByte = true,
                                              .escapeHtml = true,
                                              .escapeLineSeparators = true,
                                              .shortBackspaceAndFormFeed = false,
                                              .escapeDelete = false};

// Appends `text` as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view text, const StringRule& rule);
std::string QuoteString(std::string_view text, const StringRule& rule);

// Compact JSON output with reply-body strings: no blanks between tokens, object members in the
// order written, integers in decimal.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(std::int64_t value);
  void Float(double value);  // NaN and infinities have no JSON form: they fail the writer
  void Bool(bool value);
  void Null();
  // A value that has no JSON form: written as null, and the writer fails with `message`.
  void Unwritable(std::string_view message);

  // The text, or the first failure.
  Result<std::string> Finish() &&;

 private:
  void BeforeValue();

  std::string out_;
  bool needComma_ = false;
  std::optional<Error> error_;
};

}  // namespace backend::json
