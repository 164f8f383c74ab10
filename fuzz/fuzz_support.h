#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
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

// Log entries are still formatted, but not written: millions of them would only slow the run.
inline void SilenceLog() {
  struct Discard final : backend::log::Sink {
    void Write(std::string_view) override {}
  };
  backend::log::Default().Reset(std::make_shared<Discard>());
}

}  // namespace fuzz
