#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "backend/frame.h"

namespace fuzz {

// Cells compare by value; a float64 by its bits, so that a NaN equals itself.
template <class T>
bool SameCell(const T& a, const T& b) {
  if constexpr (std::same_as<T, double>) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  } else if constexpr (backend::kNullable<T>) {
    return a.has_value() == b.has_value() && (!a || SameCell(*a, *b));
  } else {
    return a == b;
  }
}

inline bool SameValues(const backend::Field::Values& a, const backend::Field::Values& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b]<class T>(const std::vector<T>& left) {
        const auto& right = std::get<std::vector<T>>(b);
        if (left.size() != right.size()) return false;
        for (std::size_t i = 0; i < left.size(); ++i) {
          if (!SameCell<T>(left[i], right[i])) return false;
        }
        return true;
      },
      a);
}

// Same name, ref ID and fields (names, kinds, nullability and values, in order).
inline bool SameFrame(const backend::Frame& a, const backend::Frame& b) {
  if (a.name != b.name || a.refId != b.refId || a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].name != b.fields[i].name || !SameValues(a.fields[i].values, b.fields[i].values))
      return false;
  }
  return true;
}

}  // namespace fuzz
