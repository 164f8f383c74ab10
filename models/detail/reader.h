#pragma once

// The fast path behind models/json.h: one reader per value kind, reading a document with
// simdjson's On-Demand API in document order, straight into the held form. It only ever answers
// "decoded": on any doubt (text that is malformed or would be repaired, a wrong kind, a key the
// rules reject, nesting near the parser's depth limit) it gives up, and the decoder of
// decoder.h decides from the parsed document, with its messages. So it applies the same rules as
// that decoder, and reads every value it skips in full: On-Demand checks only what it is asked.
// Internal; include models/json.h.

#include <simdjson.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "models/describe.h"
#include "models/detail/decoder.h"
#include "models/detail/integers.h"
#include "models/stat_ids.h"

namespace models::detail {

// Documents up to this size are read by parsers the process keeps, at most kKeptParsers of each
// kind, so that pages and profiles reuse their buffers (a few bytes for each byte of the largest
// document met) whichever thread reads them; a larger one, a definition table, gets a parser of
// its own, so that no kept parser holds a table's worth.
inline constexpr std::size_t kKeptParserBytes = std::size_t{1} << 20;
inline constexpr std::size_t kKeptParsers = 4;

// A parser for a document of `bytes`, lent from those kept (a new one when none is free) and
// given back when the lease ends.
template <class Parser>
class ParserLease {
 public:
  explicit ParserLease(std::size_t bytes);
  ~ParserLease();
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  Parser& operator*() { return *parser_; }

 private:
  std::unique_ptr<Parser> parser_;
  bool kept_;
};
extern template class ParserLease<simdjson::dom::parser>;
extern template class ParserLease<simdjson::ondemand::parser>;

}  // namespace models::detail

namespace models::detail::fast {

namespace ondemand = simdjson::ondemand;
using ondemand::json_type;
using Value = ondemand::value;

// Objects and arrays nested deeper give up, well before the DOM parser's own limit (1024), so
// that the decoder there reports the documents it rejects as too deep.
constexpr int kMaxDepth = 512;

// A \u escape of a surrogate anywhere in `text` (defined in json.cc): such strings may need the
// repair that only the other decoder makes.
bool HasSurrogateEscape(std::string_view text);

[[gnu::always_inline]] inline bool ReadNull(Value& v) {
  bool isNull = false;
  return v.is_null().get(isNull) == simdjson::SUCCESS && isNull;
}

// Whether any of the `size` bytes at `text` is a backslash, eight at a time. Reads up to seven
// bytes past them, which the padding (or the rest of the document) holds.
[[gnu::always_inline]] inline bool HasBackslash(const char* text, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101U;
  constexpr std::uint64_t kHighs = 0x8080808080808080U;
  const auto any = [](std::uint64_t word) {
    const std::uint64_t x = word ^ (kOnes * '\\');
    return (x - kOnes) & ~x & kHighs;
  };
  std::size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    if (any(Load64(text + at))) return true;
  }
  if (at == size) return false;
  // A bit can be set falsely only above a byte that is a backslash, so the mask keeps it right.
  return (any(Load64(text + at)) & (~std::uint64_t{0} >> (64 - (8 * (size - at))))) != 0;
}

// The contents of the string whose token (the string, then any white space before the next
// structural character) is `token`, when it has no escape: stage 1 has found its closing quote
// and checked its UTF-8 and control characters, so it is the input bytes themselves.
[[gnu::always_inline]] inline bool PlainContents(std::string_view token, std::string_view& out) {
  std::size_t end = token.size();
  while (end > 1 && token[end - 1] != '"') --end;
  if (end < 2) return false;
  out = token.substr(1, end - 2);
  return !HasBackslash(out.data(), out.size());
}

// A string's contents, unescaped only when it has escapes; false for any other kind, with `null`
// set (and the value read) when it is null.
[[gnu::always_inline]] inline bool ReadStringOrNull(Value& v, std::string_view& out, bool& null) {
  const std::string_view token = v.raw_json_token();
  null = false;
  if (token.empty() || token.front() != '"') {
    null = ReadNull(v);
    return false;
  }
  if (PlainContents(token, out)) return v.get_raw_json_string().error() == simdjson::SUCCESS;
  std::size_t end = token.size();
  while (end > 1 && token[end - 1] != '"') --end;
  if (end < 2 || HasSurrogateEscape(token.substr(1, end - 2))) return false;
  return v.get_string().get(out) == simdjson::SUCCESS;
}
inline bool ReadString(Value& v, std::string_view& out) {
  bool null = false;
  return ReadStringOrNull(v, out, null);
}

// The raw key of a field: from after its opening quote to its closing one, which is found from
// the value's start, back across the colon.
[[gnu::always_inline]] inline std::string_view RawKey(ondemand::field& field) {
  const char* begin = field.key().raw();
  const char* end = field.value().raw_json_token().data();
  do --end;
  while (*end != ':');
  do --end;
  while (*end != '"');
  return {begin, static_cast<std::size_t>(end - begin)};
}

// Whether a field's key is exactly `expected` (which has no escapes), without finding its end
// first: the bytes, then the closing quote.
[[gnu::always_inline]] inline bool KeyIs(ondemand::field& field, std::string_view expected) {
  const char* begin = field.key().raw();
  return EqualKeys(std::string_view(begin, expected.size()), expected) && begin[expected.size()] == '"';
}

// A field's key, unescaped.
inline bool ReadKey(ondemand::field& field, std::string_view& out) {
  const std::string_view raw = RawKey(field);
  if (!HasBackslash(raw.data(), raw.size())) {
    out = raw;
    return true;
  }
  if (HasSurrogateEscape(raw)) return false;
  return field.unescaped_key().get(out) == simdjson::SUCCESS;
}

// Reads a value of any kind in full, keeping nothing: what a member nobody declared holds.
inline bool Skip(Value& v, int depth) {
  json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case json_type::object: {
      if (++depth > kMaxDepth) return false;
      ondemand::object object;
      if (v.get_object().get(object) != simdjson::SUCCESS) return false;
      for (auto entry : object) {
        ondemand::field field;
        std::string_view key;
        if (std::move(entry).get(field) != simdjson::SUCCESS || !ReadKey(field, key) ||
            !Skip(field.value(), depth)) {
          return false;
        }
      }
      return true;
    }
    case json_type::array: {
      if (++depth > kMaxDepth) return false;
      ondemand::array array;
      if (v.get_array().get(array) != simdjson::SUCCESS) return false;
      for (auto entry : array) {
        Value item;
        if (std::move(entry).get(item) != simdjson::SUCCESS || !Skip(item, depth)) return false;
      }
      return true;
    }
    case json_type::string: {
      std::string_view ignored;
      return ReadString(v, ignored);
    }
    case json_type::number: {
      ondemand::number ignored;
      return v.get_number().get(ignored) == simdjson::SUCCESS;
    }
    case json_type::boolean: {
      bool ignored = false;
      return v.get_bool().get(ignored) == simdjson::SUCCESS;
    }
    case json_type::null:
      return ReadNull(v);
  }
  return false;
}

// The compact form: a value as the web API writes the bulk of its replies, read straight from its
// bytes. No white space and no null but where a value may be absent; a record's members by their
// exact keys, in any order; no escape of a surrogate; numbers without exponent, of at most 15
// digits before the point and 19 in all. On-Demand then steps over the value, as over any value
// not asked for, which costs a small part of reading it token by token. Anything else answers
// nullptr, having read nothing On-Demand knows of, and the readers below decide, writing again
// what was written (so every reader here writes only what they would write over).
// Stage 1 has checked the whole document's UTF-8 and control characters and found the closing
// quote of every string, and a document is followed by its padding: no scan below runs past a
// closing quote or more than a few dozen bytes past the document.
template <class K>
struct Compact {
  static constexpr bool kReads = false;
};

[[gnu::always_inline]] inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') <= 9; }

// A text's contents (from its opening quote), when it has no escape: eight bytes at a time, to
// the first quote or backslash.
[[gnu::always_inline]] inline const char* CompactText(const char* at, std::string_view& out) {
  if (*at != '"') return nullptr;
  const char* const begin = ++at;
  constexpr std::uint64_t kOnes = 0x0101010101010101U;
  constexpr std::uint64_t kHighs = 0x8080808080808080U;
  for (;; at += 8) {
    const std::uint64_t word = Load64(at);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // A byte's high bit set where it is a quote or backslash; wrongly only above the first one.
    const std::uint64_t found = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs;
    if (found == 0) continue;
    at += std::countr_zero(found) / 8;
    if (*at != '"') return nullptr;
    out = std::string_view(begin, static_cast<std::size_t>(at - begin));
    return at + 1;
  }
}

// A text with escapes (from its opening quote), unescaped into *out when given, as the readers
// below unescape it: by simdjson, giving up on a surrogate's escape, which may need the repair
// only the other decoder makes.
inline const char* CompactEscapedText(const char* at, std::string* out) {
  if (*at != '"') return nullptr;
  const char* end = at + 1;
  while (*end != '"') end += *end == '\\' ? 2 : 1;
  const std::string_view contents(at + 1, static_cast<std::size_t>(end - at - 1));
  if (HasSurrogateEscape(contents)) return nullptr;
  // A parser of this thread's own, for its unescaping alone (none when it cannot be made).
  struct Unescaper {
    ondemand::parser parser;
    bool ready = parser.allocate(simdjson::SIMDJSON_PADDING) == simdjson::SUCCESS;
  };
  thread_local const Unescaper unescaper;
  if (!unescaper.ready) return nullptr;
  thread_local std::string checked;  // where a text only checked goes, its room kept
  std::string& to = out != nullptr ? *out : checked;
  to.resize(contents.size() + simdjson::SIMDJSON_PADDING);
  auto* data = reinterpret_cast<std::uint8_t*>(to.data());
  std::string_view unescaped;
  if (unescaper.parser
          .unescape(ondemand::raw_json_string(reinterpret_cast<const std::uint8_t*>(contents.data())), data)
          .get(unescaped) != simdjson::SUCCESS) {
    return nullptr;
  }
  to.resize(unescaped.size());
  return end + 1;
}

// Whether the key at `at` (after its opening quote) is exactly `key`, with its colon.
[[gnu::always_inline]] inline bool CompactKeyIs(const char* at, std::string_view key) {
  return EqualKeys(std::string_view(at, key.size()), key) && at[key.size()] == '"' &&
         at[key.size() + 1] == ':';
}

template <>
struct Compact<kind::String> {
  static constexpr bool kReads = true;
  static const char* Read(const char* at, std::string* out, int /*depth*/) {
    std::string_view text;
    const char* const end = CompactText(at, text);
    if (end == nullptr) return CompactEscapedText(at, out);
    if (out != nullptr) {
      if (out->empty()) {
        out->append(text);
      } else {
        out->assign(text);
      }
    }
    return end;
  }
};

// The kinds read from a JSON string: what `parse` makes of the text.
template <class V, class Parse>
const char* CompactParsedText(const char* at, V* out, Parse&& parse) {
  std::string_view text;
  at = CompactText(at, text);
  if (at == nullptr) return nullptr;
  auto value = parse(text);
  if (!value) return nullptr;
  if (out != nullptr) *out = *value;
  return at;
}

template <>
struct Compact<kind::Int64Text> {
  static constexpr bool kReads = true;
  static const char* Read(const char* at, std::int64_t* out, int /*depth*/) {
    return CompactParsedText(at, out, ParseInt64Text);
  }
};

template <>
struct Compact<kind::Time> {
  static constexpr bool kReads = true;
  static const char* Read(const char* at, Instant* out, int /*depth*/) {
    return CompactParsedText(at, out, ParseRfc3339);
  }
};

// An optional minus and up to `most` digits, without a needless leading zero: their count (0 for
// none, or for more than `most`).
[[gnu::always_inline]] inline std::size_t CompactDigits(const char*& at, std::size_t most,
                                                        std::uint64_t& whole) {
  at += *at == '-' ? 1 : 0;
  const char* const digits = at;
  whole = 0;
  while (static_cast<std::size_t>(at - digits) <= most && IsDigit(*at)) {
    whole = (whole * 10) + static_cast<unsigned>(*at++ - '0');
  }
  const auto count = static_cast<std::size_t>(at - digits);
  return count > most || (count > 1 && *digits == '0') ? 0 : count;
}

template <>
struct Compact<kind::Int64> {
  static constexpr bool kReads = true;
  static const char* Read(const char* at, std::int64_t* out, int /*depth*/) {
    const bool negative = *at == '-';
    std::uint64_t whole = 0;
    if (CompactDigits(at, 18, whole) == 0 || *at == '.' || *at == 'e' || *at == 'E') return nullptr;
    if (out != nullptr)
      *out = negative ? -static_cast<std::int64_t>(whole) : static_cast<std::int64_t>(whole);
    return at;
  }
};

template <>
struct Compact<kind::Float64> {
  static constexpr bool kReads = true;
  static const char* Read(const char* at, double* out, int /*depth*/) {
    const char* const start = at;
    const bool negative = *at == '-';
    std::uint64_t whole = 0;
    const std::size_t count = CompactDigits(at, 15, whole);
    if (count == 0) return nullptr;
    double value = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
    if (*at == '.') {
      const char* const fraction = ++at;
      while (static_cast<std::size_t>(at - fraction) + count <= 19 && IsDigit(*at)) ++at;
      const auto places = static_cast<std::size_t>(at - fraction);
      if (places == 0 || places + count > 19) return nullptr;
      // "N.0", as every whole stat is written, is N itself; any other fraction is rounded as the
      // parser rounds it, correctly (and of at most 19 digits, always in range).
      if (out != nullptr && (places > 1 || *fraction != '0')) {
        if (std::from_chars(start, at, value).ec != std::errc()) return nullptr;
      }
    }
    if (*at == 'e' || *at == 'E') return nullptr;
    if (out != nullptr) *out = value;
    return at;
  }
};

template <>
struct Compact<kind::Bool> {
  static constexpr bool kReads = true;
  static const char* Read(const char* at, bool* out, int /*depth*/) {
    bool value = false;
    if (std::memcmp(at, "true", 4) == 0) {
      value = true;
      at += 4;
    } else if (std::memcmp(at, "false", 5) == 0) {
      at += 5;
    } else {
      return nullptr;
    }
    if (out != nullptr) *out = value;
    return at;
  }
};

// The entries of the object or array that `open` starts at `at`, each read by
// `entry(at, depth)`, which answers where the entry ends (nullptr: give up), counting the depth.
template <class Entry>
[[gnu::always_inline]] inline const char* CompactEntries(const char* at, char open, int depth,
                                                         Entry&& entry) {
  const char close = open == '{' ? '}' : ']';
  if (*at != open || ++depth > kMaxDepth) return nullptr;
  if (*++at == close) return at + 1;
  for (;;) {
    at = entry(at, depth);
    if (at == nullptr) return nullptr;
    if (*at == close) return at + 1;
    if (*at++ != ',') return nullptr;
  }
}

// The key of an object's entry, with its colon: where its value starts.
[[gnu::always_inline]] inline const char* CompactKey(const char* at, std::string_view& key) {
  at = CompactText(at, key);
  return at != nullptr && *at == ':' ? at + 1 : nullptr;
}

// Any value, keeping nothing, as Skip reads it: what a member nobody declared holds.
inline const char* CompactSkip(const char* at, int depth) {
  switch (*at) {
    case '{':
      return CompactEntries(at, '{', depth, [](const char* entry, int inner) {
        std::string_view ignored;
        entry = CompactKey(entry, ignored);
        return entry != nullptr ? CompactSkip(entry, inner) : nullptr;
      });
    case '[':
      return CompactEntries(at, '[', depth, CompactSkip);
    case '"':
      return CompactEscapedText(at, nullptr);
    case 't':
    case 'f':
      return Compact<kind::Bool>::Read(at, nullptr, depth);
    case 'n':
      return std::memcmp(at, "null", 4) == 0 ? at + 4 : nullptr;
    default:
      return Compact<kind::Float64>::Read(at, nullptr, depth);
  }
}

template <>
struct Compact<kind::Object> {
  static constexpr bool kReads = true;
  static const char* Read(const char* at, kind::Object::Value* /*out*/, int depth) {
    return *at == '{' || *at == 'n' ? CompactSkip(at, depth) : nullptr;
  }
};

template <class K>
struct Compact<kind::Nullable<K>> {
  static constexpr bool kReads = Compact<K>::kReads;
  template <class V>
  static const char* Read(const char* at, std::optional<V>* out, int depth) {
    if (std::memcmp(at, "null", 4) == 0) return at + 4;
    const bool absent = out != nullptr && !*out;
    if (absent) out->emplace();
    const char* const end = Compact<K>::Read(at, out != nullptr ? &**out : nullptr, depth);
    if (end == nullptr && absent) out->reset();  // it may be null after all, behind white space
    return end;
  }
};

// An object read into a std::map, as ReadKeyed reads it.
template <class K, class Map, class KeyOf>
const char* CompactKeyed(const char* at, Map* out, int depth, KeyOf keyOf) {
  if (*at == '{' && out != nullptr) out->clear();
  return CompactEntries(at, '{', depth, [&](const char* entry, int inner) -> const char* {
    std::string_view key;
    entry = CompactKey(entry, key);
    const auto mapKey = entry != nullptr ? keyOf(key) : std::nullopt;
    if (!mapKey) return nullptr;
    typename Map::mapped_type* slot = nullptr;
    if (out != nullptr) {
      auto [found, inserted] = out->try_emplace(typename Map::key_type(*mapKey));
      if (!inserted) found->second = {};
      slot = &found->second;
    }
    return Compact<K>::Read(entry, slot, inner);
  });
}

template <class K>
struct Compact<kind::TextMap<K>> {
  static constexpr bool kReads = Compact<K>::kReads;
  template <class V>
  static const char* Read(const char* at, std::map<std::string, V>* out, int depth) {
    return CompactKeyed<K>(at, out, depth, [](std::string_view key) { return std::optional(key); });
  }
};

template <class K>
struct Compact<kind::IntMap<K>> {
  static constexpr bool kReads = Compact<K>::kReads;
  template <class V>
  static const char* Read(const char* at, std::map<std::int64_t, V>* out, int depth) {
    return CompactKeyed<K>(at, out, depth, ParseIntegerKey);
  }
};

// For each member of T (and kCount, the object's start), the member whose key came next the last
// time one was read on this thread: replies of one kind keep one order, not always the
// declaration's, and a key predicted so is compared before its end is even looked for.
template <class T>
struct MemberOrder {
  static constexpr std::size_t kCount = Codec<kind::Record<T>>::kCount;
  using Successors = std::array<std::uint8_t, kCount + 1>;
  static_assert(kCount < 255);
  static Successors& Learned() {
    thread_local Successors successors = [] {
      Successors initial{};
      for (std::size_t i = 0; i <= kCount; ++i)
        initial[i] = static_cast<std::uint8_t>(i + 1 > kCount ? 0 : i + 1);
      return initial;
    }();
    return successors;
  }
};

template <class T>
struct Compact<kind::Record<T>> {
  using Members = Codec<kind::Record<T>>;
  static constexpr auto& kFields = kFieldsOf<T>;
  static constexpr std::size_t kCount = Members::kCount;
  template <std::size_t I>
  using KindAt = typename std::tuple_element_t<I, std::remove_cvref_t<decltype(kFields)>>::Kind;
  // Only records of kinds read here: any other would give up at its first member of another kind.
  static constexpr bool kReads = []<std::size_t... I>(std::index_sequence<I...>) {
    return (Compact<KindAt<I>>::kReads && ...);
  }
  (std::make_index_sequence<kCount>{});

  template <std::size_t I>
  static const char* ReadAt(const char* at, T* record, int depth) {
    constexpr auto field = std::get<I>(kFields);
    if constexpr (std::remove_cvref_t<decltype(field)>::kStored) {
      return Compact<KindAt<I>>::Read(at, record != nullptr ? &(record->*field.member) : nullptr, depth);
    } else {
      return Compact<KindAt<I>>::Read(at, static_cast<typename KindAt<I>::Value*>(nullptr), depth);
    }
  }
  template <std::size_t... I>
  [[gnu::always_inline]] static const char* ReadMember(std::size_t i, const char* at, T* out, int depth,
                                                       std::index_sequence<I...> /*indices*/) {
    const char* end = nullptr;
    (void)((i == I && (end = ReadAt<I>(at, out, depth), true)) || ...);
    return end;
  }

  static const char* Read(const char* at, T* out, int depth) {
    auto& learned = MemberOrder<T>::Learned();
    std::size_t previous = kCount;
    return CompactEntries(at, '{', depth, [&](const char* entry, int inner) -> const char* {
      if (*entry++ != '"') return nullptr;
      std::size_t i = learned[previous];
      if (i >= kCount || !CompactKeyIs(entry, Members::kSlots[i].key)) {
        std::string_view key;
        const char* const value = CompactKey(entry - 1, key);
        if (value == nullptr) return nullptr;
        i = Members::Find(key, previous == kCount ? 0 : previous + 1);
        if (i == Members::kNone) return CompactSkip(value, inner);         // a key nobody declared
        if (!CompactKeyIs(entry, Members::kSlots[i].key)) return nullptr;  // matched regardless of case
        learned[previous] = static_cast<std::uint8_t>(i);
      }
      previous = i;
      return ReadMember(i, entry + Members::kSlots[i].key.size() + 2, out, inner,
                        std::make_index_sequence<kCount>{});
    });
  }
};

template <class K>
struct Compact<kind::List<K>> {
  static constexpr bool kReads = Compact<K>::kReads;
  template <class V>
  static const char* Read(const char* at, std::vector<V>* out, int depth) {
    if (*at == '[' && out != nullptr) out->clear();
    return CompactEntries(at, '[', depth, [out](const char* item, int inner) {
      return Compact<K>::Read(item, out != nullptr ? &out->emplace_back() : nullptr, inner);
    });
  }
};

// Where a stat map's next entry goes: its id's index (`next`: the one after the last, `hint`,
// else looked up from `key`), appended the first time, else the entry already there, emptied, as
// the last of a repeated id counts. `seen` tells the indices below 64 already met.
template <class V>
V& NextStatSlot(StatMap<V>& out, bool next, std::string_view key, std::uint32_t& hint, std::uint64_t& seen) {
  const std::uint32_t index = next ? hint : StatIndexOf(key, hint);
  hint = index + 1;
  if (index < 64 && (seen >> index & 1U) == 0) {
    seen |= std::uint64_t{1} << index;
    return out.Append(index);
  }
  V& slot = out.Slot(index);
  slot = V{};
  return slot;
}

// As Reader<kind::StatMap<K>> reads it: the id after the last one first, the last of a repeated id.
template <class K>
struct Compact<kind::StatMap<K>> {
  static constexpr bool kReads = Compact<K>::kReads;
  template <class V>
  static const char* Read(const char* at, StatMap<V>* out, int depth) {
    if (*at == '{' && out != nullptr) {
      out->clear();
      out->reserve(kPageStatIds.size());
    }
    std::uint64_t seen = 0;
    std::uint32_t hint = 0;
    return CompactEntries(at, '{', depth, [&](const char* entry, int inner) -> const char* {
      const bool next =
          hint < kPageStatIds.size() && *entry == '"' && CompactKeyIs(entry + 1, kPageStatIds[hint]);
      std::string_view key;
      entry = next ? entry + kPageStatIds[hint].size() + 3 : CompactKey(entry, key);
      if (entry == nullptr) return nullptr;
      V* slot = out != nullptr ? &NextStatSlot(*out, next, key, hint, seen) : nullptr;
      return Compact<K>::Read(entry, slot, inner);
    });
  }
};

// Every reader: Read(value, out, depth) reads `value` into *out, or only checks it when `out` is
// null (a member declared by kind only); JSON null leaves *out as it is. False: decide elsewhere.
template <class K>
struct Reader;

// Each reader asks first for the kind it expects, which reads nothing when the value is of another
// kind; only then is null looked for.

template <>
struct Reader<kind::Int64> {
  static bool Read(Value& v, std::int64_t* out, int /*depth*/) {
    std::int64_t value = 0;
    if (v.get_int64().get(value) != simdjson::SUCCESS) return ReadNull(v);  // "-0" is 0, as Go reads it
    if (out) *out = value;
    return true;
  }
};

// A token (the number, then any white space) of up to 15 digits and ".0", as the web API writes
// every whole stat: exactly that integer as a double, with no double to parse.
[[gnu::always_inline]] inline bool WholePointZero(std::string_view token, double& out) {
  const char* at = token.data();
  const char* const end = at + token.size();
  const bool negative = at < end && *at == '-';
  at += negative ? 1 : 0;
  const char* const digits = at;
  std::uint64_t whole = 0;
  while (at < end && static_cast<unsigned char>(*at - '0') <= 9)
    whole = (whole * 10) + static_cast<unsigned>(*at++ - '0');
  const auto count = static_cast<std::size_t>(at - digits);
  if (count == 0 || count > 15 || (count > 1 && *digits == '0')) return false;
  if (end - at < 2 || at[0] != '.' || at[1] != '0') return false;
  for (at += 2; at < end; ++at) {
    if (*at != ' ' && *at != '\t' && *at != '\n' && *at != '\r') return false;
  }
  out = negative ? -static_cast<double>(whole) : static_cast<double>(whole);
  return true;
}

template <>
struct Reader<kind::Float64> {
  static bool Read(Value& v, double* out, int /*depth*/) {
    const std::string_view text = v.raw_json_token();
    double value = 0;
    // Left unread, the value is stepped over by the object or array around it, as On-Demand
    // steps over any value not asked for.
    if (WholePointZero(text, value)) {
      if (out) *out = value;
      return true;
    }
    if (v.get_double().get(value) != simdjson::SUCCESS) return ReadNull(v);  // "-0" is negative zero
    // A number of more than 19 significant digits may be checked but its value left at zero here
    // (simdjson 3.0.1): it is read again, correctly rounded, as the parser itself reads it.
    if (value == 0) {
      const auto read = std::from_chars(text.data(), text.data() + text.size(), value);
      if (read.ec != std::errc()) return false;
    }
    if (out) *out = value;
    return true;
  }
};

// The kinds read from a JSON string: the text itself, or what `parse` makes of it.
template <class V, class Parse>
inline bool ReadText(Value& v, V* out, Parse&& parse) {
  std::string_view text;
  bool null = false;
  if (!ReadStringOrNull(v, text, null)) return null;
  return parse(text, out);
}

template <>
struct Reader<kind::String> {
  static bool Read(Value& v, std::string* out, int /*depth*/) {
    return ReadText(v, out, [](std::string_view text, std::string* to) {
      if (to && to->empty()) {
        to->append(text);  // the usual case, without assign's handling of overlapping text
      } else if (to) {
        to->assign(text);
      }
      return true;
    });
  }
};

template <>
struct Reader<kind::Int64Text> {
  static bool Read(Value& v, std::int64_t* out, int /*depth*/) {
    return ReadText(v, out, [](std::string_view text, std::int64_t* to) {
      auto value = ParseInt64Text(text);
      if (value && to) *to = *value;
      return value.has_value();
    });
  }
};

template <>
struct Reader<kind::Time> {
  static bool Read(Value& v, Instant* out, int /*depth*/) {
    return ReadText(v, out, [](std::string_view text, Instant* to) {
      auto instant = ParseRfc3339(text);
      if (instant && to) *to = *instant;
      return instant.has_value();
    });
  }
};

template <>
struct Reader<kind::Bool> {
  static bool Read(Value& v, bool* out, int /*depth*/) {
    bool value = false;
    if (v.get_bool().get(value) != simdjson::SUCCESS) return ReadNull(v);
    if (out) *out = value;
    return true;
  }
};

template <>
struct Reader<kind::Object> {
  static bool Read(Value& v, kind::Object::Value* /*out*/, int depth) {
    json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    return (type == json_type::object || type == json_type::null) && Skip(v, depth);
  }
};

// Opens an object (false for null, with `null` set) or an array, counting the depth.
[[gnu::always_inline]] inline bool OpenObject(Value& v, ondemand::object& object, bool& null, int& depth) {
  null = false;
  if (v.get_object().get(object) == simdjson::SUCCESS) return ++depth <= kMaxDepth;
  null = ReadNull(v);
  return null;
}
[[gnu::always_inline]] inline bool OpenArray(Value& v, ondemand::array& array, bool& null, int& depth) {
  null = false;
  if (v.get_array().get(array) == simdjson::SUCCESS) return ++depth <= kMaxDepth;
  null = ReadNull(v);
  return null;
}

template <class K>
struct Reader<kind::List<K>> {
  template <class V>
  static bool Read(Value& v, std::vector<V>* out, int depth) {
    ondemand::array array;
    bool null = false;
    if (!OpenArray(v, array, null, depth)) return false;
    if (null) return true;
    if (out) out->clear();
    for (auto entry : array) {
      Value item;
      if (std::move(entry).get(item) != simdjson::SUCCESS ||
          !Reader<K>::Read(item, out ? &out->emplace_back() : nullptr, depth)) {
        return false;
      }
    }
    return true;
  }
};

// An object read into a std::map: `keyOf` gives each key's map key, or none when the key is not
// one the map can hold. A repeated key: the last one counts.
template <class K, class Map, class KeyOf>
bool ReadKeyed(Value& v, Map* out, int depth, KeyOf keyOf) {
  ondemand::object object;
  bool null = false;
  if (!OpenObject(v, object, null, depth)) return false;
  if (null) return true;
  if (out) out->clear();
  for (auto entry : object) {
    ondemand::field field;
    std::string_view key;
    if (std::move(entry).get(field) != simdjson::SUCCESS || !ReadKey(field, key)) return false;
    const auto mapKey = keyOf(key);
    if (!mapKey) return false;
    typename Map::mapped_type* slot = nullptr;
    if (out) {
      auto [at, inserted] = out->try_emplace(typename Map::key_type(*mapKey));
      if (!inserted) at->second = {};
      slot = &at->second;
    }
    if (!Reader<K>::Read(field.value(), slot, depth)) return false;
  }
  return true;
}

template <class K>
struct Reader<kind::TextMap<K>> {
  template <class V>
  static bool Read(Value& v, std::map<std::string, V>* out, int depth) {
    return ReadKeyed<K>(v, out, depth, [](std::string_view key) { return std::optional(key); });
  }
};

template <class K>
struct Reader<kind::StatMap<K>> {
  template <class V>
  static bool Read(Value& v, StatMap<V>* out, int depth) {
    if constexpr (Compact<kind::StatMap<K>>::kReads) {
      if (Compact<kind::StatMap<K>>::Read(v.raw_json_token().data(), out, depth) != nullptr) return true;
    }
    ondemand::object object;
    bool null = false;
    if (!OpenObject(v, object, null, depth)) return false;
    if (null) return true;
    if (out) {
      out->clear();
      out->reserve(kPageStatIds.size());
    }
    std::uint64_t seen = 0;
    std::uint32_t hint = 0;
    for (auto entry : object) {
      ondemand::field field;
      if (std::move(entry).get(field) != simdjson::SUCCESS) return false;
      // Pages list their stats in the same order: the id after the last one first.
      const bool next = hint < kPageStatIds.size() && KeyIs(field, kPageStatIds[hint]);
      std::string_view key;
      if (!next && !ReadKey(field, key)) return false;
      V* slot = out != nullptr ? &NextStatSlot(*out, next, key, hint, seen) : nullptr;
      if (!Reader<K>::Read(field.value(), slot, depth)) return false;
    }
    return true;
  }
};

template <class K>
struct Reader<kind::IntMap<K>> {
  template <class V>
  static bool Read(Value& v, std::map<std::int64_t, V>* out, int depth) {
    return ReadKeyed<K>(v, out, depth, ParseIntegerKey);
  }
};

template <class K>
struct Reader<kind::Nullable<K>> {
  template <class V>
  static bool Read(Value& v, std::optional<V>* out, int depth) {
    json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    if (type == json_type::null) return ReadNull(v);
    if (out && !*out) out->emplace();
    return Reader<K>::Read(v, out ? &**out : nullptr, depth);
  }
};

template <class T>
struct Reader<kind::Record<T>> {
  using Members = Codec<kind::Record<T>>;  // the key table and its search
  static constexpr auto& kFields = kFieldsOf<T>;
  static constexpr std::size_t kCount = Members::kCount;

  template <std::size_t I>
  static bool ReadAt(Value& v, T* record, int depth) {
    constexpr auto field = std::get<I>(kFields);
    using Field = std::remove_cvref_t<decltype(field)>;
    using Kind = typename Field::Kind;
    if constexpr (Field::kStored) {
      return Reader<Kind>::Read(v, record ? &(record->*field.member) : nullptr, depth);
    } else {
      return Reader<Kind>::Read(v, static_cast<typename Kind::Value*>(nullptr), depth);
    }
  }
  // The member reader for index i, called in line rather than through a table.
  template <std::size_t... I>
  [[gnu::always_inline]] static bool ReadMember(std::size_t i, Value& v, T* out, int depth,
                                                std::index_sequence<I...> /*indices*/) {
    bool ok = false;
    (void)((i == I && (ok = ReadAt<I>(v, out, depth), true)) || ...);
    return ok;
  }

  static bool ReadObject(ondemand::object& object, T* out, int depth) {
    auto& learned = MemberOrder<T>::Learned();
    std::size_t previous = kCount;
    for (auto entry : object) {
      ondemand::field field;
      if (std::move(entry).get(field) != simdjson::SUCCESS) return false;
      std::size_t i = learned[previous];
      if (i >= kCount || !KeyIs(field, Members::kSlots[i].key)) {
        std::string_view key;
        if (!ReadKey(field, key)) return false;
        i = Members::Find(key, previous == kCount ? 0 : previous + 1);
        if (i == Members::kNone) {
          if (!Skip(field.value(), depth)) return false;
          continue;
        }
        learned[previous] = static_cast<std::uint8_t>(i);
      }
      previous = i;
      if (!ReadMember(i, field.value(), out, depth, std::make_index_sequence<kCount>{})) return false;
    }
    return true;
  }

  static bool Read(Value& v, T* out, int depth) {
    if constexpr (Compact<kind::Record<T>>::kReads) {
      if (Compact<kind::Record<T>>::Read(v.raw_json_token().data(), out, depth) != nullptr) return true;
    }
    ondemand::object object;
    bool null = false;
    if (!OpenObject(v, object, null, depth)) return false;
    return null || ReadObject(object, out, depth);
  }
};

// True when the whole document has been read: nothing follows the root.
inline bool AtEnd(ondemand::document& document) {
  return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

// A document whose root is an object, read by `read(object)`; an empty result: decide elsewhere.
// `json` must be padded. `compact`, when given, reads the root in the compact form first (see
// Compact), once stage 1 has checked the text.
template <class Read, class ReadCompact = std::nullptr_t>
bool ReadRootObjectWith(ondemand::parser& parser, std::string_view json, Read&& read,
                        ReadCompact&& compact = nullptr) {
  ondemand::document document;
  if (parser.iterate(json, json.size() + simdjson::SIMDJSON_PADDING).get(document) != simdjson::SUCCESS) {
    return false;
  }
  if constexpr (!std::is_null_pointer_v<std::remove_cvref_t<ReadCompact>>) {
    const char* at = compact(json.data());
    const char* const end = json.data() + json.size();
    while (at != nullptr && at < end && (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r')) ++at;
    if (at == end) return true;
  }
  json_type type;
  if (document.type().get(type) != simdjson::SUCCESS || type != json_type::object) return false;
  ondemand::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS || !read(object)) return false;
  return AtEnd(document);
}
template <class Read, class ReadCompact = std::nullptr_t>
bool ReadRootObject(std::string_view json, Read&& read, ReadCompact&& compact = nullptr) {
  ParserLease<ondemand::parser> parser(json.size());
  return ReadRootObjectWith(*parser, json, read, compact);
}

// The whole document as T, when that is a described record (other roots: decide elsewhere).
template <class T>
std::optional<T> ReadDocument(std::string_view json) {
  if constexpr (std::is_same_v<KindOf<T>, kind::Record<T>>) {
    std::optional<T> value(std::in_place);
    const auto read = [&](ondemand::object& object) {
      return Reader<kind::Record<T>>::ReadObject(object, &*value, 1);
    };
    bool decided = false;
    if constexpr (Compact<kind::Record<T>>::kReads) {
      decided = ReadRootObject(
          json, read, [&](const char* at) { return Compact<kind::Record<T>>::Read(at, &*value, 0); });
    } else {
      decided = ReadRootObject(json, read);
    }
    if (decided) return value;
  }
  return std::nullopt;
}

// A definition table (an object keyed by decimal hash), its entries in document order; none:
// decide elsewhere, where a failing entry is kept empty rather than failing the table.
template <class Definition>
std::optional<std::vector<std::pair<std::int64_t, Definition>>> ReadTable(std::string_view json) {
  std::vector<std::pair<std::int64_t, Definition>> entries;
  const auto read = [&](ondemand::object& table) {
    entries.clear();  // of a compact reading that gave up
    for (auto entry : table) {
      ondemand::field field;
      std::string_view key;
      if (std::move(entry).get(field) != simdjson::SUCCESS || !ReadKey(field, key)) return false;
      const auto hash = ParseIntegerKey(key);
      if (!hash) return false;
      Definition& definition =
          entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(*hash), std::tuple<>()).second;
      if (!Reader<kind::Record<Definition>>::Read(field.value(), &definition, 1)) return false;
    }
    return true;
  };
  bool decided = false;
  if constexpr (Compact<kind::Record<Definition>>::kReads) {
    decided = ReadRootObject(json, read, [&](const char* at) {
      return CompactEntries(at, '{', 0, [&](const char* entry, int depth) -> const char* {
        std::string_view key;
        entry = CompactKey(entry, key);
        const auto hash = entry != nullptr ? ParseIntegerKey(key) : std::nullopt;
        if (!hash) return nullptr;
        return Compact<kind::Record<Definition>>::Read(
            entry,
            &entries.emplace_back(std::piecewise_construct, std::forward_as_tuple(*hash), std::tuple<>())
                 .second,
            depth);
      });
    });
  } else {
    decided = ReadRootObject(json, read);
  }
  if (!decided) return std::nullopt;
  return entries;
}

}  // namespace models::detail::fast
