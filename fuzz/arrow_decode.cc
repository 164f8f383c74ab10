// Raw bytes read as an Arrow file: the reader refuses or accepts without crashing, and a
// frame it accepts encodes again and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/arrow_support.h"
#include "fuzz/fuzz_support.h"
#include "tools/arrow-reader/arrow_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = arrow_reader::DecodeArrow(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  const auto encoded = backend::EncodeArrow(*decoded);
  fuzz::Require(encoded.has_value(), "a frame the reader accepts encodes");
  const auto again = arrow_reader::DecodeArrow(*encoded);
  fuzz::Require(again.has_value() && fuzz::SameFrame(*decoded, *again), "and reads back the same");
  return 0;
}
