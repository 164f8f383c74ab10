#pragma once

// Compact JSON output: no blanks between tokens, object members in the order written, integers
// in decimal, <, > and & escaped as \u003c, \u003e and \u0026, bytes that are not valid UTF-8
// replaced by U+FFFD. Records described in models/describe.h are written by WriteJson, stored
// members only, in declaration order; an empty list is [], a Nullable without value is null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "backend/result.h"
#include "models/describe.h"

namespace models {

class JsonWriter {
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
  void Time(Instant instant);  // RFC 3339 in UTC; years outside 0000..9999 fail the writer

  // The text, or the first failure.
  backend::Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void Failed(std::string_view message);

  std::string out_;
  bool needComma_ = false;
  std::optional<backend::Error> error_;
};

// Appends `text` as a JSON string literal, quotes included, escaped as described above.
void AppendJsonString(std::string& out, std::string_view text);

namespace detail {

template <class K>
struct Writer;

template <>
struct Writer<kind::Int64> {
  static void Write(JsonWriter& w, std::int64_t value) { w.Int(value); }
};
template <>
struct Writer<kind::Int64Text> {
  static void Write(JsonWriter& w, std::int64_t value) { w.String(std::to_string(value)); }
};
template <>
struct Writer<kind::Float64> {
  static void Write(JsonWriter& w, double value) { w.Float(value); }
};
template <>
struct Writer<kind::String> {
  static void Write(JsonWriter& w, const std::string& value) { w.String(value); }
};
template <>
struct Writer<kind::Bool> {
  static void Write(JsonWriter& w, bool value) { w.Bool(value); }
};
template <>
struct Writer<kind::Time> {
  static void Write(JsonWriter& w, Instant value) { w.Time(value); }
};
template <class K>
struct Writer<kind::List<K>> {
  template <class V>
  static void Write(JsonWriter& w, const std::vector<V>& values) {
    w.BeginArray();
    for (const auto& value : values) {
      Writer<K>::Write(w, value);
    }
    w.EndArray();
  }
};
template <class K>
struct Writer<kind::TextMap<K>> {
  template <class V>
  static void Write(JsonWriter& w, const std::map<std::string, V>& values) {
    w.BeginObject();
    for (const auto& [key, value] : values) {
      w.Key(key);
      Writer<K>::Write(w, value);
    }
    w.EndObject();
  }
};
template <class K>
struct Writer<kind::IntMap<K>> {
  template <class V>
  static void Write(JsonWriter& w, const std::map<std::int64_t, V>& values) {
    w.BeginObject();
    for (const auto& [key, value] : values) {
      w.Key(std::to_string(key));
      Writer<K>::Write(w, value);
    }
    w.EndObject();
  }
};
template <class K>
struct Writer<kind::Nullable<K>> {
  template <class V>
  static void Write(JsonWriter& w, const std::optional<V>& value) {
    if (value) {
      Writer<K>::Write(w, *value);
    } else {
      w.Null();
    }
  }
};
template <class T>
struct Writer<kind::Record<T>> {
  static void Write(JsonWriter& w, const T& record) {
    w.BeginObject();
    std::apply([&](const auto&... fields) { (WriteField(w, record, fields), ...); }, kFieldsOf<T>);
    w.EndObject();
  }

 private:
  template <class Field>
  static void WriteField(JsonWriter& w, const T& record, const Field& field) {
    if constexpr (Field::kStored) {
      w.Key(field.key);
      Writer<typename Field::Kind>::Write(w, record.*field.member);
    }
  }
};

}  // namespace detail

// Writes a described record (or a list or map of them, or a plain value) as compact JSON.
template <class T>
backend::Result<std::string> WriteJson(const T& value) {
  JsonWriter writer;
  detail::Writer<KindOf<T>>::Write(writer, value);
  return std::move(writer).Finish();
}

}  // namespace models
