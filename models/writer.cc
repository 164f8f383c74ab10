/*
 * Builds compact JSON in one string, token by token, and keeps the first failure until the end.
 * Each value or key passes through BeforeValue, which uses needComma_ to decide whether a comma is
 * due. Text goes through AppendJsonString, which escapes it and replaces malformed UTF-8. Callers
 * must pair each Begin with its End and put a Key before each object member, since no nesting is
 * tracked; Finish then yields the text or the stored error.
 */
#include "models/writer.h"

#include <array>
#include <charconv>
#include <cmath>

namespace models {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[(code >> shift) & 0xF];
  }
}

// The length of the well-formed UTF-8 sequence at the start of `text` (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when its first byte does not start one.
std::size_t ValidSequenceLength(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  std::size_t length = 0;
  // The range allowed for the second byte.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // A second byte below 0xA0 would encode a value under U+0800, which fits in two bytes.
    if (lead == 0xE0) {
      low = 0xA0;
    }
    // After 0xED, second bytes from 0xA0 up would encode the surrogates U+D800 to U+DFFF.
    if (lead == 0xED) {
      high = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      low = 0x90;
    }
    if (lead == 0xF4) {
      high = 0x8F;
    }
  } else {
    return 0;
  }
  // The size test comes first so that byte(1) is not read past the end of a cut-off sequence.
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = ValidSequenceLength(text.substr(i));
      if (length == 0) {
        // Only one byte is skipped, so a cut-off sequence E2 82 at the end gives two replacements,
        // and a good character after a bad byte is kept.
        AppendUnicodeEscape(out, 0xFFFD);
        ++i;
        continue;
      }
      // U+2028 and U+2029 end lines in JavaScript; escaped as well.
      if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        // The last byte is 0xA8 or 0xA9; its low bit picks between U+2028 and U+2029.
        AppendUnicodeEscape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1));
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        AppendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          AppendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Tracing {"a":1,"b":2}: the brace clears the flag, Key writes "a": and clears it again so that 1
// gets no comma, 1 sets it, and the next Key writes the comma first.
void JsonWriter::BeforeValue() {
  if (needComma_) {
    out_ += ',';
  }
  needComma_ = true;
}

void JsonWriter::Failed(std::string_view message) {
  // Later failures are ignored, so the error names the first cause.
  if (!error_) {
    error_ = backend::Error{std::string(message)};
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  needComma_ = false;
}

void JsonWriter::EndObject() {
  out_ += '}';
  // A closed container is itself a finished value, even when empty, so whatever follows it needs a
  // comma.
  needComma_ = true;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  needComma_ = false;
}

void JsonWriter::EndArray() {
  out_ += ']';
  needComma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  out_ += ':';
  needComma_ = false;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
}

void JsonWriter::Float(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    Failed("json: unsupported value: " + std::to_string(value));
    // A placeholder keeps the token sequence intact while the caller goes on writing; Finish
    // returns the error, not this text.
    out_ += "null";
    return;
  }
  std::array<char, 32> buffer{};
  // Without a precision, to_chars gives the shortest text that reads back as the same double, at
  // most 24 characters. Negative zero becomes -0.
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out_.append(buffer.data(), end);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Time(Instant instant) {
  auto text = FormatRfc3339(instant);
  if (!text) {
    Failed("json: instant outside the years 0000..9999");
    Null();
    return;
  }
  String(*text);
}

// Callable only on an rvalue, because it moves the buffer out and leaves the writer spent.
backend::Result<std::string> JsonWriter::Finish() && {
  if (error_) {
    return std::unexpected(*error_);
  }
  return std::move(out_);
}

}  // namespace models
