#pragma once

// Decoding of JSON into described records (models/describe.h) by one set of rules at every depth:
// - a JSON key fills the member with exactly that key, else the first member (in declaration
//   order) whose key matches without regard to ASCII letter case; other keys are skipped;
// - an absent member, or JSON null, leaves the zero value (for a Nullable: no value at all);
// - a value of the wrong kind anywhere, even in a member nothing stores, fails the whole decode,
//   as does malformed JSON, which is caught before anything is stored;
// - "-0" is negative zero as a float64 and 0 as an int64, as Go reads it.

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/result.h"
#include "models/describe.h"
#include "models/detail/decoder.h"
#include "models/detail/reader.h"

namespace models {

// A JSON text whose buffer holds at least SIMDJSON_PADDING readable bytes past its end, so that
// it is parsed in place instead of being copied. Make one with PadForParsing.
class PaddedJson {
 public:
  std::string_view text() const { return text_; }

 private:
  friend PaddedJson PadForParsing(std::string& body);
  explicit PaddedJson(std::string_view text) : text_(text) {}
  std::string_view text_;
};

// Grows `body`'s capacity for in-place parsing (a no-op when it already has the room; a client
// that reserves size + SIMDJSON_PADDING before filling the body avoids the copy altogether).
// The view is valid while `body` is neither changed nor destroyed.
PaddedJson PadForParsing(std::string& body);

namespace detail {

// The parsed document, or the reader's message for malformed JSON.
simdjson::simdjson_result<Element> Parse(simdjson::dom::parser& parser, std::string_view json, bool padded);
backend::Error MalformedJson(simdjson::error_code error);
backend::Error NotAnObject();

// The decoder that decides every document, from simdjson's parsed document.
template <class T>
backend::Result<T> DecodeParsed(simdjson::dom::parser& parser, std::string_view json, bool padded) {
  Element root;
  if (auto error = Parse(parser, json, padded).get(root)) {
    return std::unexpected(MalformedJson(error));
  }
  T value{};
  Context ctx(/*lenient=*/false);
  if (!CodecFor<T>::Decode(root, value, ctx)) {
    return backend::Fail(ctx.Message());
  }
  return value;
}

// The fast path first (`json` must be padded); the parsed document only for what it leaves.
template <class T>
backend::Result<T> DecodeDocument(simdjson::dom::parser& parser, std::string_view json) {
  if (auto value = fast::ReadDocument<T>(json)) {
    return std::move(*value);
  }
  return DecodeParsed<T>(parser, json, /*padded=*/true);
}
template <class T>
backend::Result<T> DecodeDocument(std::string_view json) {
  if (auto value = fast::ReadDocument<T>(json)) {
    return std::move(*value);
  }
  ParserLease<simdjson::dom::parser> parser(json.size());
  return DecodeParsed<T>(*parser, json, /*padded=*/true);
}

// The fast path for a table (`json` must be padded): true when it decided, every entry passed on.
template <class Definition, class OnEntry>
bool ReadTableDocument(std::string_view json, OnEntry& onEntry) {
  auto entries = fast::ReadTable<Definition>(json);
  if (!entries) return false;
  for (auto& [hash, definition] : *entries) onEntry(hash, std::move(definition));
  return true;
}

template <class Definition, class OnEntry>
backend::Result<> DecodeTableDocument(simdjson::dom::parser& parser, std::string_view json, bool padded,
                                      OnEntry&& onEntry) {
  Element root;
  if (auto error = Parse(parser, json, padded).get(root)) {
    return std::unexpected(MalformedJson(error));
  }
  if (root.type() == element_type::NULL_VALUE) {
    return {};
  }
  simdjson::dom::object table;
  if (root.get_object().get(table) != simdjson::SUCCESS) {
    return std::unexpected(NotAnObject());
  }

  Context ctx(/*lenient=*/true);
  for (auto [key, item] : table) {
    auto hash = ParseIntegerKey(key);
    if (!hash) {
      Within(ctx, key, [&] { return ctx.Fail("table key is not a 64-bit decimal integer"); });
      continue;
    }
    Definition definition{};
    if (!Within(ctx, key, [&] { return Codec<kind::Record<Definition>>::Decode(item, definition, ctx); })) {
      definition = Definition{};  // not an object at all: kept as an empty definition
    }
    onEntry(*hash, std::move(definition));
  }
  if (ctx.failed()) {
    return backend::Fail(ctx.Message());
  }
  return {};
}

}  // namespace detail

// Decodes a whole JSON document into T (a described record, or a list or map of them). JSON null
// gives a zero-valued T. The overload with a parser reuses that parser's memory for the documents
// the fast path leaves to it; the records decoded own their data and outlive it.
template <class T>
backend::Result<T> Decode(std::string_view json) {
  const simdjson::padded_string padded(json);  // the fast path reads only padded text
  return detail::DecodeDocument<T>(std::string_view(padded.data(), padded.size()));
}
template <class T>
backend::Result<T> Decode(PaddedJson json) {
  return detail::DecodeDocument<T>(json.text());
}
template <class T>
backend::Result<T> Decode(simdjson::dom::parser& parser, PaddedJson json) {
  return detail::DecodeDocument<T>(parser, json.text());
}

// Decodes a definition table (one JSON object keyed by decimal hash) entry by entry, calling
// onEntry(std::int64_t hash, Definition&& definition) for each. Unlike Decode it goes on past
// failures: a member of the wrong kind is left empty and its entry is still passed on, and a key
// that is not a decimal integer is left out; the first such failure is returned at the end.
// Malformed JSON, or a document that is not an object, passes nothing on (null passes nothing
// and is no failure).
template <class Definition, class OnEntry>
backend::Result<> DecodeTable(PaddedJson json, OnEntry&& onEntry) {
  if (detail::ReadTableDocument<Definition>(json.text(), onEntry)) return {};
  detail::ParserLease<simdjson::dom::parser> parser(json.text().size());
  return detail::DecodeTableDocument<Definition>(*parser, json.text(), /*padded=*/true,
                                                 std::forward<OnEntry>(onEntry));
}
template <class Definition, class OnEntry>
backend::Result<> DecodeTable(std::string_view json, OnEntry&& onEntry) {
  const simdjson::padded_string padded(json);  // the fast path reads only padded text
  const std::string_view text(padded.data(), padded.size());
  if (detail::ReadTableDocument<Definition>(text, onEntry)) return {};
  detail::ParserLease<simdjson::dom::parser> parser(json.size());
  return detail::DecodeTableDocument<Definition>(*parser, text, /*padded=*/true,
                                                 std::forward<OnEntry>(onEntry));
}
template <class Definition, class OnEntry>
backend::Result<> DecodeTable(simdjson::dom::parser& parser, PaddedJson json, OnEntry&& onEntry) {
  if (detail::ReadTableDocument<Definition>(json.text(), onEntry)) return {};
  return detail::DecodeTableDocument<Definition>(parser, json.text(), /*padded=*/true,
                                                 std::forward<OnEntry>(onEntry));
}

}  // namespace models
