/*
 * Builds JSON text in two layers: a string escaper and a writer that assembles documents with it.
 * AppendString walks the text once, copying plain runs whole, giving other ASCII bytes to
 * AppendAscii and passing the rest through NextUtf8Sequence. The writer appends to one string and
 * tracks only whether a comma is due, so callers must pair Begin with End and put Key before each
 * member's value. The first failure is kept while writing goes on and surfaces in Finish.
 */
#include "backend/json_text.h"

#include <array>
#include <charconv>
#include <cmath>

namespace backend::json {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr unsigned kReplacementCode = 0xFFFD;

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[(code >> static_cast<unsigned>(shift)) & 0xFU];
  }
}

// U+2028 or U+2029 (E2 80 A8 / E2 80 A9), given a well-formed three-byte sequence.
std::optional<unsigned> LineSeparator(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  // A8 and A9 differ only in bit 0: the mask lets both match, and that bit added to 0x2028 makes
  // A9 give 0x2029.
  if (byte(0) == 0xE2 && byte(1) == 0x80 && (byte(2) & 0xFEU) == 0xA8) {
    return 0x2028U | (byte(2) & 1U);
  }
  return std::nullopt;
}

void AppendAscii(std::string& out, unsigned char c, const StringRule& rule) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
    case '\f':
      if (rule.shortBackspaceAndFormFeed) {
        out += c == '\b' ? "\\b" : "\\f";
        return;
      }
      break;
    case '<':
    case '>':
    case '&':
      if (rule.escapeHtml) {
        AppendUnicodeEscape(out, c);
        return;
      }
      break;
    default:
      break;
  }
  if (c < 0x20 || (c == 0x7F && rule.escapeDelete)) {
    AppendUnicodeEscape(out, c);
  } else {
    out += static_cast<char>(c);
  }
}

// The ASCII bytes that AppendAscii copies as they are, by byte, under each setting of the two
// switches that decide it: one look per byte, where the tests for each kind of byte in turn made
// up most of the time of writing a log line.
constexpr ByteSet PlainBytesOf(bool escapeDelete, bool escapeHtml) {
  // Bytes from 0x80 up stay false, so they leave the fast run and get the UTF-8 check. A byte
  // marked plain here never reaches AppendAscii, so a new escape there has no effect until its
  // byte is cleared here.
  ByteSet plain{};
  for (unsigned c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\';
  }
  plain[0x7F] = !escapeDelete;
  for (const unsigned char c : {'<', '>', '&'}) plain[c] = !escapeHtml;
  return plain;
}
constexpr std::array<ByteSet, 4> kPlainBytes{PlainBytesOf(false, false), PlainBytesOf(true, false),
                                             PlainBytesOf(false, true), PlainBytesOf(true, true)};

const ByteSet& PlainUnder(const StringRule& rule) {
  // The bits follow the order of the array above: escapeHtml alone gives 2, which is
  // PlainBytesOf(false, true).
  return kPlainBytes[(rule.escapeDelete ? 1U : 0U) | (rule.escapeHtml ? 2U : 0U)];
}

}  // namespace

Utf8Sequence NextUtf8Sequence(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return {.length = 1, .valid = true};
  }
  std::size_t length = 0;
  // The range allowed for the second byte.
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  // C0 and C1 could only start overlong forms, so they end in the last branch as one bad byte, as
  // do stray continuation bytes and leads above F4.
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
    return {.length = 1, .valid = false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    // For E2 80 followed by a quote, the check fails at i = 2 and the length is 2: the quote is
    // left for the caller to escape. The length is at least 1, so callers always advance.
    const bool fits = i < text.size() && (i == 1 ? byte(i) >= secondLow && byte(i) <= secondHigh
                                                 : byte(i) >= 0x80 && byte(i) <= 0xBF);
    if (!fits) {
      return {.length = i, .valid = false};
    }
  }
  return {.length = length, .valid = true};
}

void AppendString(std::string& out, std::string_view text, const StringRule& rule) {
  out += '"';
  const ByteSet& plain = PlainUnder(rule);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Runs of plain bytes are copied whole: log lines and bodies are mostly such runs.
    if (plain[c]) {
      const std::size_t end = EndOfPlainRun(text, i + 1, plain);
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c < 0x80) {
      AppendAscii(out, c, rule);
      ++i;
      continue;
    }
    const Utf8Sequence sequence = NextUtf8Sequence(text.substr(i));
    if (!sequence.valid) {
      // A text ending in E2 80 gives two escapes here, as 80 is then read alone and is bad too;
      // the other branch writes one U+FFFD for both.
      if (rule.escapeReplacementPerByte) {
        AppendUnicodeEscape(out, kReplacementCode);
        ++i;
      } else {
        out += kReplacementCharacter;
        i += sequence.length;
      }
      continue;
    }
    const std::string_view character = text.substr(i, sequence.length);
    const auto separator = sequence.length == 3 ? LineSeparator(character) : std::nullopt;
    if (separator && rule.escapeLineSeparators) {
      AppendUnicodeEscape(out, *separator);
    } else {
      out += character;
    }
    i += sequence.length;
  }
  out += '"';
}

std::string QuoteString(std::string_view text, const StringRule& rule) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendString(out, text, rule);
  return out;
}

// Pays the comma owed by the previous sibling and marks one as owed to the next. Openers and Key
// clear the mark again, so the value after a colon gets no comma.
void Writer::BeforeValue() {
  if (needComma_) {
    out_ += ',';
  }
  needComma_ = true;
}

void Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  needComma_ = false;
}

void Writer::EndObject() {
  out_ += '}';
  needComma_ = true;
}

void Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  needComma_ = false;
}

void Writer::EndArray() {
  out_ += ']';
  needComma_ = true;
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key, kReplyBodyStrings);
  out_ += ':';
  needComma_ = false;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  AppendString(out_, text, kReplyBodyStrings);
}

void Writer::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void Writer::Float(double value) {
  if (!std::isfinite(value)) {
    // Leaves before BeforeValue because the null that Unwritable writes makes its own call to it;
    // a second call would add a stray comma.
    Unwritable("json: unsupported value: " + std::to_string(value));
    return;
  }
  BeforeValue();
  std::array<char, 32> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out_.append(buffer.data(), end);
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Unwritable(std::string_view message) {
  if (!error_) {
    error_ = Error{std::string(message)};
  }
  // The null stands in the value's place, so commas stay right for the writes that follow.
  Null();
}

Result<std::string> Writer::Finish() && {
  if (error_) {
    return std::unexpected(*error_);
  }
  return std::move(out_);
}

}  // namespace backend::json
