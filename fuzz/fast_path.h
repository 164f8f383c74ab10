#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "models/json.h"
#include "models/write_json.h"

namespace fuzz {

// Where the fast path (On-Demand, in document order) decides a document, the decoder that reads
// simdjson's parsed document decodes it too, to the same record.
template <class T>
void RequireFastPathAgrees(std::string_view text) {
  const simdjson::padded_string padded(text);
  const auto fast = models::detail::fast::ReadDocument<T>(std::string_view(padded.data(), padded.size()));
  if (!fast) return;
  // Kept for the run: a parser made per input cost more than the parse.
  static simdjson::dom::parser parser;
  const auto parsed = models::detail::DecodeParsed<T>(parser, text, /*padded=*/false);
  Require(parsed.has_value(), "what the fast path decodes, the parsed document decodes");
  const auto fastText = models::WriteJson(*fast);
  const auto parsedText = models::WriteJson(*parsed);
  Require(fastText.has_value() == parsedText.has_value(), "both records write, or neither");
  if (fastText) {
    Require(*fastText == *parsedText, "to the same record");
  }
}

}  // namespace fuzz
