// Writes seed files for the Arrow reader's fuzz target: frames as the project's encoder
// writes them. Usage: fuzz_arrow_seed_writer <directory>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "backend/frame.h"

namespace {

// Pairs an ordinary value with an edge one in each field: an instant one nanosecond before the
// epoch, the smallest int64 and an empty string. Every vector has two values because the encoder
// refuses fields of unequal length.
backend::Frame Mixed() {
  backend::Frame frame{.name = "response", .refId = "A", .fields = {}};
  auto time = backend::Field::Times("Time");
  // The vector type named here must be the alternative the factory chose, since std::get throws on
  // a mismatch.
  std::get<std::vector<backend::Time>>(time.values) = {backend::Time(std::chrono::seconds(1593313667)),
                                                       backend::Time(std::chrono::nanoseconds(-1))};
  auto count = backend::Field::Int64s("Activity duration");
  // The smallest int64 is written as a subtraction because 9223372036854775808 alone does not fit
  // the type, even before a minus sign.
  std::get<std::vector<std::int64_t>>(count.values) = {1799, -9223372036854775807 - 1};
  auto text = backend::Field::Strings("Activity");
  std::get<std::vector<std::string>>(text.values) = {"Lost Sector: K1 Logistics", ""};
  frame.fields = {time, count, text};
  return frame;
}

// A nullable field of each type, with nulls across a byte of the validity bitmap.
backend::Frame Nullable() {
  // Nine rows need nine validity bits, one more than a byte holds. Every cell starts out null.
  std::vector<std::optional<backend::Time>> times(9);
  std::vector<std::optional<std::int64_t>> counts(9);
  std::vector<std::optional<double>> ratios(9);
  std::vector<std::optional<std::string>> texts(9);
  std::vector<std::optional<bool>> flags(9);
  // Fills rows 1, 3, 5 and 7, so rows 0, 2, 4, 6 and 8 stay null and the bitmap's second byte
  // describes a null.
  for (int row = 1; row < 8; row += 2) {
    times[row] = backend::Time(std::chrono::seconds(1593313667 + row));
    counts[row] = row;
    ratios[row] = 36.75 / row;
    // Texts of 1, 3, 5 and 7 characters lie between nulls, so the string lengths differ from row
    // to row.
    texts[row] = std::string(row, 'x');
    // Only row 3 is true; rows 1, 5 and 7 are false, which keeps false distinct from null.
    flags[row] = row % 3 == 0;
  }
  return {.name = "nullable",
          .refId = "D",
          .fields = {{.name = "t", .values = times},
                     {.name = "n", .values = counts},
                     {.name = "f", .values = ratios, .config = {.unit = "", .decimals = 2}},
                     {.name = "s", .values = texts},
                     {.name = "b", .values = flags}}};
}

// Covers the float64 and bool fields without nulls. Negative zero equals 0.0 under ==, so only a
// comparison by bits, as in SameCell, notices a lost sign.
backend::Frame NumbersAndFlags() {
  return {.name = "statistics",
          .refId = "C",
          .fields = {{.name = "K/D", .values = std::vector<double>{36.75, -0.0}},
                     {.name = "Won", .values = std::vector<bool>{true, false}}}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  // Two kinds of emptiness: a frame with no fields, and one whose two fields have zero rows.
  backend::Frame noFields{.name = "empty", .refId = "", .fields = {}};
  backend::Frame noRows{.name = "response",
                        .refId = "B",
                        .fields = {backend::Field::Times("Time"), backend::Field::Strings("Mode")}};
  const std::vector<std::pair<std::string, backend::Frame>> seeds = {{"no_fields", noFields},
                                                                     {"no_rows", noRows},
                                                                     {"mixed", Mixed()},
                                                                     {"numbers_and_flags", NumbersAndFlags()},
                                                                     {"nullable", Nullable()}};
  for (const auto& [name, frame] : seeds) {
    // The first frame that fails to encode ends the run with status 1; files written before it
    // stay in place.
    const auto encoded = backend::EncodeArrow(frame);
    if (!encoded) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), encoded.error().message.c_str());
      return 1;
    }
    // The temporary stream closes at the end of the statement. Binary mode keeps the encoded bytes
    // from being translated as text on platforms that do so.
    std::ofstream(std::string(argv[1]) + "/" + name + ".arrow", std::ios::binary) << *encoded;
  }
  return 0;
}
