#pragma once

// How a record tells the JSON reader and writer its members: one table per record, made by a
// function `JsonFields(models::For<Record> /*record*/)` in the record's own namespace (found by
// argument-dependent lookup), listing (JSON key, member) in declaration order:
//
//   struct MembershipPair {
//     std::int64_t MembershipType = 0;
//     std::string MembershipId;
//   };
//   constexpr auto JsonFields(models::For<MembershipPair> /*record*/) {
//     using T = MembershipPair;
//     return models::Fields(models::Member("membershipType", &T::MembershipType),
//                           models::Member("membershipId", &T::MembershipId));
//   }
//
// A member's kind follows from its C++ type (std::int64_t is an int64, std::vector a list, ...)
// unless named: `Member<kind::Int64Text>("instanceId", &T::InstanceId)`. A member that nothing
// reads can be declared by key and kind alone, `Checked<kind::Object>("matchmaking")`: its value
// must still have that kind, but nothing is stored.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "models/instant.h"
#include "models/stat_ids.h"

namespace models {

template <class T>
using For = std::type_identity<T>;

// The value kinds of the JSON rules. `Value` is the C++ type that holds each.
namespace kind {
struct Int64 {  // a JSON integer: no fraction, no exponent
  using Value = std::int64_t;
};
struct Int64Text {  // a JSON string holding an integer: "-123"
  using Value = std::int64_t;
};
struct Float64 {  // any JSON number
  using Value = double;
};
struct String {
  using Value = std::string;
};
struct Bool {
  using Value = bool;
};
struct Time {  // RFC 3339 text
  using Value = Instant;
};
template <class T>
struct Record {
  using Value = T;
};
template <class K>
struct List {
  using Value = std::vector<typename K::Value>;
};
template <class K>
struct TextMap {
  using Value = std::map<std::string, typename K::Value>;
};
template <class K>
struct IntMap {  // keys: decimal integers as text
  using Value = std::map<std::int64_t, typename K::Value>;
};
template <class K>
struct StatMap {  // keys: stat ids, kept by index (models/stat_ids.h)
  using Value = models::StatMap<typename K::Value>;
};
template <class K>
struct Nullable {  // null or absent: no value at all, told apart from an empty one
  using Value = std::optional<typename K::Value>;
};
// Any JSON object (or null), its contents unchecked. For Checked members only: nothing holds it.
struct Object {
  struct Value {};
};
}  // namespace kind

// The kind a C++ type stands for when a member does not name one.
template <class T>
struct DefaultKind {
  using type = kind::Record<T>;
};
template <>
struct DefaultKind<std::int64_t> {
  using type = kind::Int64;
};
template <>
struct DefaultKind<double> {
  using type = kind::Float64;
};
template <>
struct DefaultKind<std::string> {
  using type = kind::String;
};
template <>
struct DefaultKind<bool> {
  using type = kind::Bool;
};
template <>
struct DefaultKind<Instant> {
  using type = kind::Time;
};
template <class T>
struct DefaultKind<std::vector<T>> {
  using type = kind::List<typename DefaultKind<T>::type>;
};
template <class T>
struct DefaultKind<std::map<std::string, T>> {
  using type = kind::TextMap<typename DefaultKind<T>::type>;
};
template <class T>
struct DefaultKind<std::map<std::int64_t, T>> {
  using type = kind::IntMap<typename DefaultKind<T>::type>;
};
template <class T>
struct DefaultKind<StatMap<T>> {
  using type = kind::StatMap<typename DefaultKind<T>::type>;
};
template <class T>
struct DefaultKind<std::optional<T>> {
  using type = kind::Nullable<typename DefaultKind<T>::type>;
};

template <class T>
using KindOf = typename DefaultKind<T>::type;

// A stored member: its JSON key, where it lives and its kind.
template <class K, class R, class V>
struct MemberField {
  using Kind = K;
  static constexpr bool kStored = true;
  std::string_view key;
  V R::*member;
};

// A member declared by key and kind only.
template <class K>
struct CheckedField {
  using Kind = K;
  static constexpr bool kStored = false;
  std::string_view key;
};

template <class K = void, class R, class V>
constexpr auto Member(std::string_view key, V R::*member) {
  using Kind = std::conditional_t<std::is_void_v<K>, KindOf<V>, K>;
  static_assert(std::is_same_v<typename Kind::Value, V>, "the member's type does not hold its kind");
  return MemberField<Kind, R, V>{key, member};
}

template <class K>
constexpr CheckedField<K> Checked(std::string_view key) {
  return {key};
}

template <class... F>
constexpr std::tuple<F...> Fields(F... fields) {
  return {fields...};
}

template <class T>
concept Described = requires {
  JsonFields(For<T>{});
};

// A record's member table, built once at compile time.
template <Described T>
inline constexpr auto kFieldsOf = JsonFields(For<T>{});

}  // namespace models
