#pragma once

// Decoding of JSON into described records (models/describe.h) by one set of rules at every depth:
// - a JSON key fills the member with exactly that key, else the first member (in declaration
//   order) whose key matches without regard to ASCII letter case; other keys are skipped;
// - an absent member, or JSON null, leaves the zero value (for a Nullable: no value at all);
// - a value of the wrong kind anywhere, even in a member nothing stores, fails the whole decode,
//   as does malformed JSON, which is caught before anything is stored.

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "backend/result.h"
#include "models/describe.h"
#include "models/detail/decoder.h"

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

// A parser lent for one decode from the calling thread's spares, and given back afterwards.
// Making a parser for every document (its buffers, its depth stack) cost more than parsing a
// small one; a parser a large document grew is not kept, so that idle threads hold little.
// Decodes nested on one thread each borrow their own.
class LentParser {
 public:
  LentParser();
  ~LentParser();
  LentParser(const LentParser&) = delete;
  LentParser& operator=(const LentParser&) = delete;
  simdjson::dom::parser& get() { return *parser_; }

 private:
  std::unique_ptr<simdjson::dom::parser> parser_;
};

// The parsed document, or the reader's message for malformed JSON.
simdjson::simdjson_result<Element> Parse(simdjson::dom::parser& parser, std::string_view json, bool padded);
backend::Error MalformedJson(simdjson::error_code error);
backend::Error NotAnObject();

template <class T>
backend::Result<T> DecodeDocument(simdjson::dom::parser& parser, std::string_view json, bool padded) {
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
// gives a zero-valued T. The overload with a parser reuses that parser's memory (the others
// borrow one of the thread's); the records decoded own their data and outlive it.
template <class T>
backend::Result<T> Decode(std::string_view json) {
  detail::LentParser parser;
  return detail::DecodeDocument<T>(parser.get(), json, /*padded=*/false);
}
template <class T>
backend::Result<T> Decode(PaddedJson json) {
  detail::LentParser parser;
  return detail::DecodeDocument<T>(parser.get(), json.text(), /*padded=*/true);
}
template <class T>
backend::Result<T> Decode(simdjson::dom::parser& parser, PaddedJson json) {
  return detail::DecodeDocument<T>(parser, json.text(), /*padded=*/true);
}

// Decodes a definition table (one JSON object keyed by decimal hash) entry by entry, calling
// onEntry(std::int64_t hash, Definition&& definition) for each. Unlike Decode it goes on past
// failures: a member of the wrong kind is left empty and its entry is still passed on, and a key
// that is not a decimal integer is left out; the first such failure is returned at the end.
// Malformed JSON, or a document that is not an object, passes nothing on (null passes nothing
// and is no failure).
template <class Definition, class OnEntry>
backend::Result<> DecodeTable(std::string_view json, OnEntry&& onEntry) {
  detail::LentParser parser;
  return detail::DecodeTableDocument<Definition>(parser.get(), json, /*padded=*/false,
                                                 std::forward<OnEntry>(onEntry));
}
template <class Definition, class OnEntry>
backend::Result<> DecodeTable(PaddedJson json, OnEntry&& onEntry) {
  detail::LentParser parser;
  return detail::DecodeTableDocument<Definition>(parser.get(), json.text(), /*padded=*/true,
                                                 std::forward<OnEntry>(onEntry));
}
template <class Definition, class OnEntry>
backend::Result<> DecodeTable(simdjson::dom::parser& parser, PaddedJson json, OnEntry&& onEntry) {
  return detail::DecodeTableDocument<Definition>(parser, json.text(), /*padded=*/true,
                                                 std::forward<OnEntry>(onEntry));
}

}  // namespace models
