#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

#include "backend/log.h"

// Helpers shared by the fuzz targets.
namespace fuzz {

// A property every input must keep; a broken one is reported like a crash, so libFuzzer
// saves the input.
inline void Require(bool holds, std::string_view what,
                    std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::fprintf(stderr, "%s:%u: property broken: %.*s\n", where.file_name(), where.line(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

// No log entries at all, not even formatted: formatting them cost a tenth of each input. The
// targets that check what is logged (decode_profile, resource_bodies) capture the lines instead.
inline void SilenceLog() { backend::log::Default().Reset(nullptr); }

}  // namespace fuzz
