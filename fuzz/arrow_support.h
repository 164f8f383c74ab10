#pragma once

#include "backend/frame.h"

namespace fuzz {

// Same name, ref ID and fields (names, kinds and values, in order).
inline bool SameFrame(const backend::Frame& a, const backend::Frame& b) {
  if (a.name != b.name || a.refId != b.refId || a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    if (a.fields[i].name != b.fields[i].name || a.fields[i].values != b.fields[i].values) return false;
  }
  return true;
}

}  // namespace fuzz
