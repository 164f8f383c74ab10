#include "models/json.h"

#include <string>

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

}  // namespace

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

simdjson::simdjson_result<Element> Parse(simdjson::dom::parser& parser, std::string_view json, bool padded) {
  return parser.parse(json.data(), json.size(), /*realloc_if_needed=*/!padded);
}

backend::Error MalformedJson(simdjson::error_code error) {
  return backend::Error{std::string("json: malformed: ") + simdjson::error_message(error)};
}

backend::Error NotAnObject() { return backend::Error{"json: cannot decode: expected an object"}; }

}  // namespace detail
}  // namespace models
