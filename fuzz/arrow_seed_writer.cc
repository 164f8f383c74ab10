// Writes seed files for the Arrow reader's fuzz target: frames as the project's encoder
// writes them. Usage: fuzz_arrow_seed_writer <directory>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "backend/frame.h"

namespace {

backend::Frame Mixed() {
  backend::Frame frame{.name = "response", .refId = "A", .fields = {}};
  auto time = backend::Field::Times("Time");
  std::get<std::vector<backend::Time>>(time.values) = {backend::Time(std::chrono::seconds(1593313667)),
                                                       backend::Time(std::chrono::nanoseconds(-1))};
  auto count = backend::Field::Int64s("Activity duration");
  std::get<std::vector<std::int64_t>>(count.values) = {1799, -9223372036854775807 - 1};
  auto text = backend::Field::Strings("Activity");
  std::get<std::vector<std::string>>(text.values) = {"Lost Sector: K1 Logistics", ""};
  frame.fields = {time, count, text};
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  backend::Frame noFields{.name = "empty", .refId = "", .fields = {}};
  backend::Frame noRows{.name = "response",
                        .refId = "B",
                        .fields = {backend::Field::Times("Time"), backend::Field::Strings("Mode")}};
  const std::vector<std::pair<std::string, backend::Frame>> seeds = {
      {"no_fields", noFields}, {"no_rows", noRows}, {"mixed", Mixed()}};
  for (const auto& [name, frame] : seeds) {
    const auto encoded = backend::EncodeArrow(frame);
    if (!encoded) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), encoded.error().message.c_str());
      return 1;
    }
    std::ofstream(std::string(argv[1]) + "/" + name + ".arrow", std::ios::binary) << *encoded;
  }
  return 0;
}
