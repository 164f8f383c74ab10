/*
 * Turns an already parsed JSON tree into C++ values by compile-time recursion: the record codec
 * finds the member for each key in a table, and that member's codec calls down into the codecs of
 * its elements. Each level answers true or false, while the reason and path of a failure gather in
 * the one Context passed by reference through the whole descent. Null succeeds at every level and
 * stores nothing, and a container is emptied only once the value is known to have the right kind.
 * In a lenient decode the record codec is the level that absorbs a failure; lists and maps stop
 * and pass it up.
 */
#pragma once

// The generic decoder behind models/json.h: one codec per value kind, applied to simdjson's
// parsed document. Internal; include models/json.h.

#include <simdjson.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "models/describe.h"
#include "models/detail/integers.h"

namespace models::detail {

using Element = simdjson::dom::element;
using simdjson::dom::element_type;

// Carries the first failure of a decode: its reason and the key path to it, which each enclosing
// level prepends as the failure unwinds. A lenient decode (definition tables) keeps going after a
// failure, leaving the failing member empty; only the first failure is reported.
class Context {
 public:
  explicit Context(bool lenient) : lenient_(lenient) {}

  bool lenient() const { return lenient_; }
  // Stays true once set, even when a lenient decode recovers and its codec returns true, so the
  // two answers can differ.
  bool failed() const { return failed_; }

  // Records the failure (if it is the first) and returns false, for `return ctx.Fail(...)`.
  bool Fail(std::string_view reason) {
    if (!failed_) {
      failed_ = true;
      reason_ = reason;
    }
    return false;
  }
  bool WrongKind(std::string_view expected, Element found);

  // Called from the innermost level outwards: for activities[3].period the key "period" comes
  // first, then index 3, then the key "activities".
  void PrependKey(std::string_view key);
  void PrependIndex(std::size_t index);

  // `json: cannot decode "activities[3].period": not an RFC 3339 instant`
  std::string Message() const;

 private:
  bool lenient_;
  bool failed_ = false;
  std::string reason_;
  std::string path_;
};

// Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). Bytes outside A to Z, those of multi-byte
// UTF-8 characters included, pass unchanged and so must match exactly.
constexpr unsigned char FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }

inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(static_cast<unsigned char>(a[i])) != FoldAscii(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The copy through memcpy allows any alignment. All eight bytes from p must be readable, and the
// word holds them in the machine's own byte order.
inline std::uint64_t Load64(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Keys are short: eight bytes at a time, in line, beats a call to memcmp.
[[gnu::always_inline]] inline bool EqualKeys(std::string_view a, std::string_view b) {
  std::size_t size = a.size();
  if (size != b.size()) {
    return false;
  }
  const char* x = a.data();
  const char* y = b.data();
  if (size >= 8) {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      if (Load64(x + i) != Load64(y + i)) {
        return false;
      }
    }
    // The last eight bytes are compared as one word that may overlap the previous one, which
    // avoids a tail loop. For 11 bytes the loop covers 0 to 7 and this load covers 3 to 10.
    return Load64(x + size - 8) == Load64(y + size - 8);
  }
  // Below eight bytes a whole word would reach outside the key, so the bytes are compared singly.
  for (std::size_t i = 0; i < size; ++i) {
    if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}

// Length, first and last letter, case folded: equal for keys that match with or without regard
// to case, so one comparison rules out almost every other member.
constexpr std::uint32_t KeySignature(std::string_view key) {
  // front() and back() are undefined on an empty view.
  if (key.empty()) {
    return 0;
  }
  // "Name" gives 4 << 16 | 'n' << 8 | 'e', that is 0x00046E65. Different keys may share a
  // signature, so a match must still be confirmed by comparing the keys themselves.
  return static_cast<std::uint32_t>(key.size()) << 16 |
         FoldAscii(static_cast<unsigned char>(key.front())) << 8 |
         FoldAscii(static_cast<unsigned char>(key.back()));
}

// Declared without a body, so a kind that has no specialization fails to compile rather than being
// skipped at run time.
template <class K>
struct Codec;

// What the parse makes of the integer -0 (see models/json.cc): Go reads it into a float64 as
// negative zero, into an int64 as 0.
inline constexpr std::uint64_t kNegativeZeroInteger = 18446744073709551615U;

// Every codec: Decode(element, value, ctx) fills `value` (null leaves it as it is);
// Check(element, ctx) tests the kind without storing anything.

template <>
struct Codec<kind::Int64> {
  static bool Decode(Element e, std::int64_t& out, Context& ctx) {
    switch (e.type()) {
      case element_type::INT64:
        out = e.get_int64().value_unsafe();
        return true;
      case element_type::NULL_VALUE:
        return true;
      case element_type::UINT64:
        // simdjson uses UINT64 only for integers above the int64 maximum, so once this marker is
        // ruled out, whatever remains is out of range.
        if (e.get_uint64().value_unsafe() == kNegativeZeroInteger) {
          out = 0;
          return true;
        }
        return ctx.Fail("integer out of 64-bit range");
      case element_type::DOUBLE:  // written with a fraction or an exponent, or beyond 64 bits
        // Both outcomes reject the number; the test only picks the message. 1e300 is whole and too
        // large, so it is reported as out of range, while 1.5 and 1e3 get the message about a
        // fraction or exponent.
        if (const double value = e.get_double().value_unsafe();
            value == std::trunc(value) && std::fabs(value) >= 9223372036854775808.0)
          return ctx.Fail("integer out of 64-bit range");
        return ctx.Fail("expected an integer, found a number with a fraction or exponent");
      default:
        return ctx.WrongKind("an integer", e);
    }
  }
  static bool Check(Element e, Context& ctx) {
    // Running the full decode into a throwaway value makes a checked member obey the same range
    // rules as a stored one, beyond its JSON kind.
    std::int64_t ignored = 0;
    return Decode(e, ignored, ctx);
  }
};

template <>
struct Codec<kind::Int64Text> {
  static bool Decode(Element e, std::int64_t& out, Context& ctx) {
    if (e.type() == element_type::NULL_VALUE) {
      return true;
    }
    if (e.type() != element_type::STRING) {
      return ctx.WrongKind("an integer as a JSON string", e);
    }
    // An empty string, a leading plus or surrounding spaces fail here, while leading zeros are
    // accepted: "007" gives 7.
    auto value = ParseInt64Text(e.get_string().value_unsafe());
    if (!value) {
      return ctx.Fail("string is not a 64-bit integer");
    }
    out = *value;
    return true;
  }
  static bool Check(Element e, Context& ctx) {
    std::int64_t ignored = 0;
    return Decode(e, ignored, ctx);
  }
};

template <>
struct Codec<kind::Float64> {
  static bool Decode(Element e, double& out, Context& ctx) {
    switch (e.type()) {
      case element_type::UINT64:
        // Must be tested before falling through: converted as an ordinary integer, the marker
        // would become about 1.8e19 instead of negative zero.
        if (e.get_uint64().value_unsafe() == kNegativeZeroInteger) {
          out = -0.0;
          return true;
        }
        [[fallthrough]];
      case element_type::INT64:
      case element_type::DOUBLE:
        // Integers are converted to double here as well, so those beyond 2^53 may be rounded:
        // 9007199254740993 becomes 9007199254740992.
        out = e.get_double().value_unsafe();
        return true;
      case element_type::NULL_VALUE:
        return true;
      default:
        return ctx.WrongKind("a number", e);
    }
  }
  static bool Check(Element e, Context& ctx) {
    double ignored = 0;
    return Decode(e, ignored, ctx);
  }
};

template <>
struct Codec<kind::String> {
  static bool Decode(Element e, std::string& out, Context& ctx) {
    if (e.type() == element_type::STRING) {
      // Copies the text, because the view points into the parsed document, which the parser owns.
      out.assign(e.get_string().value_unsafe());
      return true;
    }
    // What is left is either null, which Check accepts with the member untouched, or a wrong kind,
    // which it records.
    return Check(e, ctx);
  }
  static bool Check(Element e, Context& ctx) {
    auto type = e.type();
    return type == element_type::STRING || type == element_type::NULL_VALUE || ctx.WrongKind("a string", e);
  }
};

template <>
struct Codec<kind::Bool> {
  static bool Decode(Element e, bool& out, Context& ctx) {
    if (e.type() == element_type::BOOL) {
      out = e.get_bool().value_unsafe();
      return true;
    }
    return Check(e, ctx);
  }
  static bool Check(Element e, Context& ctx) {
    auto type = e.type();
    return type == element_type::BOOL || type == element_type::NULL_VALUE ||
           ctx.WrongKind("true or false", e);
  }
};

template <>
struct Codec<kind::Time> {
  static bool Decode(Element e, Instant& out, Context& ctx) {
    if (e.type() == element_type::NULL_VALUE) {
      return true;
    }
    if (e.type() != element_type::STRING) {
      return ctx.WrongKind("an RFC 3339 instant", e);
    }
    auto instant = ParseRfc3339(e.get_string().value_unsafe());
    if (!instant) {
      return ctx.Fail("not an RFC 3339 instant");
    }
    out = *instant;
    return true;
  }
  static bool Check(Element e, Context& ctx) {
    // The text is parsed in full even though the result is dropped, so a malformed instant fails a
    // member that is only checked.
    Instant ignored;
    return Decode(e, ignored, ctx);
  }
};

template <>
struct Codec<kind::Object> {
  // Looks at the outer kind alone; the object's contents are not examined. There is no Decode for
  // this kind, so it suits only members that are not stored.
  static bool Check(Element e, Context& ctx) {
    auto type = e.type();
    return type == element_type::OBJECT || type == element_type::NULL_VALUE || ctx.WrongKind("an object", e);
  }
};

// Runs `step` for a child at `key` or `index`, prepending that segment to the path when the
// (first) failure arose inside it.
template <class Segment, class Step>
inline bool Within(Context& ctx, Segment segment, Step&& step) {
  // Compares the state before and after instead of testing `ok`. After an earlier failure at "a",
  // a later one at "b" must not add to the recorded path; and a lenient record can return true
  // although a first failure arose inside it, which still needs this segment.
  bool hadFailed = ctx.failed();
  bool ok = step();
  if (ctx.failed() != hadFailed) {
    // The segment's type selects the path form at compile time, so an index has to be passed as
    // exactly std::size_t.
    if constexpr (std::is_same_v<Segment, std::size_t>) {
      ctx.PrependIndex(segment);
    } else {
      ctx.PrependKey(segment);
    }
  }
  return ok;
}

template <class K>
struct Codec<kind::List<K>> {
  template <class V>
  static bool Decode(Element e, std::vector<V>& out, Context& ctx) {
    if (e.type() == element_type::NULL_VALUE) {
      return true;
    }
    simdjson::dom::array array;
    if (e.get_array().get(array) != simdjson::SUCCESS) {
      return ctx.WrongKind("an array", e);
    }
    out.clear();
    out.reserve(array.size());
    std::size_t index = 0;
    for (Element item : array) {
      // The reference stays valid while the item is decoded, since the vector grows again only on
      // the next turn.
      V& value = out.emplace_back();
      if (!Within(ctx, index, [&] { return Codec<K>::Decode(item, value, ctx); })) {
        // Stops even in a lenient decode, leaving a partly filled list for the enclosing record to
        // reset. An item that is a lenient record with one bad member does not get here, as that
        // record has already absorbed the failure.
        return false;
      }
      ++index;
    }
    return true;
  }
  static bool Check(Element e, Context& ctx) {
    if (e.type() == element_type::NULL_VALUE) {
      return true;
    }
    simdjson::dom::array array;
    if (e.get_array().get(array) != simdjson::SUCCESS) {
      return ctx.WrongKind("an array", e);
    }
    std::size_t index = 0;
    for (Element item : array) {
      if (!Within(ctx, index, [&] { return Codec<K>::Check(item, ctx); })) {
        return false;
      }
      ++index;
    }
    return true;
  }
};

template <class K>
struct Codec<kind::TextMap<K>> {
  template <class V>
  static bool Decode(Element e, std::map<std::string, V>& out, Context& ctx) {
    if (e.type() == element_type::NULL_VALUE) {
      return true;
    }
    simdjson::dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) {
      return ctx.WrongKind("an object", e);
    }
    out.clear();
    for (auto [key, item] : object) {
      auto [slot, inserted] = out.try_emplace(std::string(key));
      // Without this, parts of the earlier value would survive: in {"a":{"x":1},"a":{"y":2}} the
      // second record would keep x from the first.
      if (!inserted) slot->second = V{};  // a repeated key: the last one counts
      if (!Within(ctx, key, [&] { return Codec<K>::Decode(item, slot->second, ctx); })) {
        return false;
      }
    }
    return true;
  }
  static bool Check(Element e, Context& ctx) {
    if (e.type() == element_type::NULL_VALUE) {
      return true;
    }
    simdjson::dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) {
      return ctx.WrongKind("an object", e);
    }
    for (auto [key, item] : object) {
      if (!Within(ctx, key, [&] { return Codec<K>::Check(item, ctx); })) {
        return false;
      }
    }
    return true;
  }
};

template <class K>
struct Codec<kind::StatMap<K>> {
  template <class V>
  static bool Decode(Element e, StatMap<V>& out, Context& ctx) {
    if (e.type() == element_type::NULL_VALUE) {
      return true;
    }
    simdjson::dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) {
      return ctx.WrongKind("an object", e);
    }
    out.clear();
    out.reserve(object.size());
    std::uint64_t seen = 0;  // of the indices below 64: a repeated key needs a search
    std::uint32_t hint = 0;
    for (auto [key, item] : object) {
      const std::uint32_t index = StatIndexOf(key, hint);
      hint = index + 1;
      V* slot = nullptr;
      // The bound also protects the shift, which is undefined from 64 up. Index 5 first sets bit 5
      // and is appended; met again, it goes to Slot and is emptied. Indices of 64 and more take
      // the Slot path every time.
      if (index < 64 && (seen >> index & 1U) == 0) {
        seen |= std::uint64_t{1} << index;
        slot = &out.Append(index);
      } else {
        slot = &out.Slot(index);
        *slot = V{};  // a repeated key: the last one counts
      }
      if (!Within(ctx, key, [&] { return Codec<K>::Decode(item, *slot, ctx); })) {
        return false;
      }
    }
    return true;
  }
  // Checking needs no stat index, so the keys are treated as plain text and only the values are
  // tested.
  static bool Check(Element e, Context& ctx) { return Codec<kind::TextMap<K>>::Check(e, ctx); }
};

template <class K>
struct Codec<kind::IntMap<K>> {
  template <class V>
  static bool Decode(Element e, std::map<std::int64_t, V>& out, Context& ctx) {
    return Walk(
        e, ctx,
        [&](std::int64_t number, Element item) {
          // Different spellings can name one number: "7", "+7" and "07" share an entry, and the
          // last in document order wins.
          auto [slot, inserted] = out.try_emplace(number);
          if (!inserted) slot->second = V{};  // a repeated key: the last one counts
          return Codec<K>::Decode(item, slot->second, ctx);
        },
        [&] { out.clear(); });
  }
  static bool Check(Element e, Context& ctx) {
    return Walk(
        e, ctx, [&](std::int64_t, Element item) { return Codec<K>::Check(item, ctx); }, [] {});
  }

 private:
  template <class OnEntry, class OnStart>
  static bool Walk(Element e, Context& ctx, OnEntry&& onEntry, OnStart&& onStart) {
    if (e.type() == element_type::NULL_VALUE) {
      return true;
    }
    simdjson::dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) {
      return ctx.WrongKind("an object", e);
    }
    // Runs only after the value proved to be an object, so null or a wrong kind leaves the old
    // entries in place.
    onStart();
    for (auto [key, item] : object) {
      auto number = ParseIntegerKey(key);
      if (!number) {
        // Wrapped in Within so that the offending key itself appears in the path. A bad key ends
        // the whole map, in a lenient decode too.
        return Within(ctx, key, [&] { return ctx.Fail("map key is not a 64-bit decimal integer"); });
      }
      if (!Within(ctx, key, [&] { return onEntry(*number, item); })) {
        return false;
      }
    }
    return true;
  }
};

template <class K>
struct Codec<kind::Nullable<K>> {
  template <class V>
  static bool Decode(Element e, std::optional<V>& out, Context& ctx) {
    // Null does not clear an optional that already holds a value; one that starts empty stays
    // empty.
    if (e.type() == element_type::NULL_VALUE) {
      return true;
    }
    if (!out) {
      out.emplace();
    }
    return Codec<K>::Decode(e, *out, ctx);
  }
  static bool Check(Element e, Context& ctx) {
    return e.type() == element_type::NULL_VALUE || Codec<K>::Check(e, ctx);
  }
};

template <class T>
struct Codec<kind::Record<T>> {
  static constexpr auto& kFields = kFieldsOf<T>;
  static constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(kFields)>>;
  // One past the last valid index, which also lets Find use it as a starting value greater than
  // every real match.
  static constexpr std::size_t kNone = kCount;

  template <std::size_t I>
  static bool DecodeAt(Element e, T& record, Context& ctx) {
    constexpr auto field = std::get<I>(kFields);
    using Field = std::remove_cvref_t<decltype(field)>;
    // A member declared by kind only has nowhere to be stored, so its value is checked and
    // dropped.
    if constexpr (Field::kStored) {
      return Codec<typename Field::Kind>::Decode(e, record.*field.member, ctx);
    } else {
      return Codec<typename Field::Kind>::Check(e, ctx);
    }
  }
  template <std::size_t I>
  static bool CheckAt(Element e, Context& ctx) {
    return Codec<typename std::tuple_element_t<I, std::remove_cvref_t<decltype(kFields)>>::Kind>::Check(e,
                                                                                                        ctx);
  }
  template <std::size_t I>
  static void ResetAt(T& record) {
    constexpr auto field = std::get<I>(kFields);
    if constexpr (std::remove_cvref_t<decltype(field)>::kStored) {
      record.*field.member = {};
    }
  }

  // Each row holds functions instantiated for one member, which lets an index found at run time
  // reach code that knows the member's type.
  struct Slot {
    std::string_view key;
    bool (*decode)(Element, T&, Context&);
    bool (*check)(Element, Context&);
    void (*reset)(T&);
  };
  // Rows follow the order of kFields, so one index means the same member in the fields, the slots
  // and the signatures. Code that takes an index from Find relies on this.
  static constexpr std::array<Slot, kCount> kSlots = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Slot, kCount>{
        Slot{std::get<I>(kFields).key, &DecodeAt<I>, &CheckAt<I>, &ResetAt<I>}...};
  }
  (std::make_index_sequence<kCount>{});
  // Kept apart from the slots so that a search for an unknown key scans one small array.
  static constexpr std::array<std::uint32_t, kCount> kSignatures =
      []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::uint32_t, kCount>{KeySignature(std::get<I>(kFields).key)...};
  }
  (std::make_index_sequence<kCount>{});

  // The member for a JSON key: an exact match first, else the first in declaration order that
  // matches without regard to letter case. Members usually arrive in declaration order, so the
  // search starts after the previous match.
  static std::size_t Find(std::string_view key, std::size_t hint) {
    std::uint32_t signature = KeySignature(key);
    std::size_t folded = kNone;
    // n bounds the number of probes while i wraps round: with five members and hint 3 the order is
    // 3, 4, 0, 1, 2. The hint may equal kCount, after the last member matched, but must not exceed
    // it.
    for (std::size_t n = 0, i = hint; n < kCount; ++n, ++i) {
      if (i >= kCount) {
        i -= kCount;
      }
      if (kSignatures[i] != signature) {
        continue;
      }
      if (EqualKeys(kSlots[i].key, key)) {
        return i;
      }
      // Starting at the hint can meet case-insensitive matches out of declaration order, so the
      // smallest index is kept: with hint 2 and matches at 3 and 1, the 1 replaces the 3. The loop
      // goes on because an exact match may still follow.
      if (i < folded && EqualFoldAscii(kSlots[i].key, key)) {
        folded = i;
      }
    }
    return folded;
  }

  template <class Apply>
  static bool Walk(Element e, Context& ctx, Apply&& apply) {
    if (e.type() == element_type::NULL_VALUE) {
      return true;
    }
    simdjson::dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) {
      return ctx.WrongKind("an object", e);
    }
    std::size_t hint = 0;
    for (auto [key, item] : object) {
      std::size_t i = Find(key, hint);
      // An undeclared key is passed over without looking at its value, and the hint stays where it
      // was.
      if (i == kNone) {
        continue;
      }
      hint = i + 1;
      // In a lenient decode the failure stays recorded in ctx, but the walk continues and returns
      // true.
      if (!Within(ctx, key, [&] { return apply(kSlots[i], item); }) && !ctx.lenient()) {
        return false;
      }
    }
    return true;
  }

  static bool Decode(Element e, T& out, Context& ctx) {
    return Walk(e, ctx, [&](const Slot& slot, Element item) {
      // A repeated key decodes over what the member already holds, without emptying it first. A
      // nested record therefore merges both occurrences, and a later null keeps the earlier value.
      if (slot.decode(item, out, ctx)) {
        return true;
      }
      if (ctx.lenient()) {
        // Needed because a codec can fail half way, for example with a list already holding its
        // first items.
        slot.reset(out);  // the member is left empty; decoding goes on
      }
      return false;
    });
  }
  static bool Check(Element e, Context& ctx) {
    return Walk(e, ctx, [&](const Slot& slot, Element item) { return slot.check(item, ctx); });
  }
};

// Picks the codec from the C++ type through KindOf, so a caller need not name the kind.
template <class T>
using CodecFor = Codec<KindOf<T>>;

}  // namespace models::detail
