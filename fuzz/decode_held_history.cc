// The held-history blob reader on bytes of any content. Properties: it never crashes, and what it
// accepts re-encodes to exactly the bytes it read, so that no two blobs decode alike and nothing
// is lost or made up between the disk and the cache.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/query/history.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto decoded = query::DecodeHeldHistory(bytes);
  if (!decoded) return 0;
  const auto encoded =
      query::EncodeHeldHistory(decoded->key, decoded->run, decoded->reachedEnd, decoded->walkedInFull);
  fuzz::Require(encoded == bytes, "a decoded blob re-encodes to its own bytes");
  return 0;
}
