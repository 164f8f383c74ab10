/*
 * Turns a described value into JSON text by choosing code at compile time from its kind. WriteJson
 * makes one backend writer, hands it to the detail::Writer specialization for KindOf<T>, and
 * returns what Finish gives. Container, Nullable and Record specializations call Writer again for
 * their inner kind, so the recursion follows the nesting of the type and ends at a scalar. The
 * same backend writer is passed down by reference throughout, so tokens land in the order of the
 * calls.
 */
#pragma once

// Described records (models/describe.h) written as compact JSON by the host layer's writer:
// stored members only, in declaration order; an empty list is [], a Nullable without value is
// null, an instant is RFC 3339 text in UTC (years outside 0000..9999 fail the writer).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "backend/json_text.h"
#include "backend/result.h"
#include "models/describe.h"

namespace models {

namespace detail {

// Left undefined, so a kind without a specialization stops the build instead of writing something
// arbitrary.
template <class K>
struct Writer;

template <>
struct Writer<kind::Int64> {
  static void Write(backend::json::Writer& w, std::int64_t value) { w.Int(value); }
};
// The number goes out in quotes, as 6534425938 becomes "6534425938": readers that keep numbers as
// doubles lose exactness above 2^53.
template <>
struct Writer<kind::Int64Text> {
  static void Write(backend::json::Writer& w, std::int64_t value) { w.String(std::to_string(value)); }
};
template <>
struct Writer<kind::Float64> {
  static void Write(backend::json::Writer& w, double value) { w.Float(value); }
};
template <>
struct Writer<kind::String> {
  static void Write(backend::json::Writer& w, const std::string& value) { w.String(value); }
};
template <>
struct Writer<kind::Bool> {
  static void Write(backend::json::Writer& w, bool value) { w.Bool(value); }
};
template <>
struct Writer<kind::Time> {
  static void Write(backend::json::Writer& w, Instant value) {
    // FormatRfc3339 gives no text for an instant it cannot express; the writer is then told of the
    // failure instead of receiving a string.
    if (auto text = FormatRfc3339(value)) {
      w.String(*text);
    } else {
      w.Unwritable("json: instant outside the years 0000..9999");
    }
  }
};
// K says how an element is written and V how it is stored; V is deduced, so one specialization
// serves each storage type that Writer<K> accepts.
template <class K>
struct Writer<kind::List<K>> {
  template <class V>
  static void Write(backend::json::Writer& w, const std::vector<V>& values) {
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
  static void Write(backend::json::Writer& w, const std::map<std::string, V>& values) {
    w.BeginObject();
    // std::map iterates in key order, so equal maps give equal text.
    for (const auto& [key, value] : values) {
      w.Key(key);
      Writer<K>::Write(w, value);
    }
    w.EndObject();
  }
};
template <class K>
struct Writer<kind::StatMap<K>> {
  template <class V>
  static void Write(backend::json::Writer& w, const StatMap<V>& values) {
    w.BeginObject();
    for (const auto& entry : values) {
      // An entry holds an index instead of its name, so the key text is looked up here.
      w.Key(StatIdAt(entry.index));
      Writer<K>::Write(w, entry.value);
    }
    w.EndObject();
  }
};
template <class K>
struct Writer<kind::IntMap<K>> {
  template <class V>
  static void Write(backend::json::Writer& w, const std::map<std::int64_t, V>& values) {
    w.BeginObject();
    for (const auto& [key, value] : values) {
      // JSON keys must be strings. The order is still numeric, so 2 comes before 10.
      w.Key(std::to_string(key));
      Writer<K>::Write(w, value);
    }
    w.EndObject();
  }
};
template <class K>
struct Writer<kind::Nullable<K>> {
  template <class V>
  static void Write(backend::json::Writer& w, const std::optional<V>& value) {
    if (value) {
      Writer<K>::Write(w, *value);
    } else {
      w.Null();
    }
  }
};
template <class T>
struct Writer<kind::Record<T>> {
  static void Write(backend::json::Writer& w, const T& record) {
    w.BeginObject();
    // The fold over the comma operator runs strictly left to right, which is what keeps the
    // members in the order of kFieldsOf<T>.
    std::apply([&](const auto&... fields) { (WriteField(w, record, fields), ...); }, kFieldsOf<T>);
    w.EndObject();
  }

 private:
  template <class Field>
  static void WriteField(backend::json::Writer& w, const T& record, const Field& field) {
    // With if constexpr the body is not even instantiated for an unstored field, so such a field
    // type needs no member pointer.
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
  backend::json::Writer writer;
  detail::Writer<KindOf<T>>::Write(writer, value);
  return std::move(writer).Finish();
}

}  // namespace models
