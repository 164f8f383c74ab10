// Random frames built from the input: a valid frame encodes, and the project's own reader
// gives back exactly that frame; a frame with fields of unequal length is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz/arrow_support.h"
#include "fuzz/fuzz_support.h"
#include "tools/arrow-reader/arrow_reader.h"

namespace {

backend::Field FieldFrom(FuzzedDataProvider& input, std::size_t rows) {
  auto name = input.ConsumeRandomLengthString(24);
  switch (input.ConsumeIntegralInRange(0, 2)) {
    case 0: {
      auto field = backend::Field::Times(std::move(name));
      auto& values = std::get<std::vector<backend::Time>>(field.values);
      for (std::size_t row = 0; row < rows; ++row) {
        values.emplace_back(std::chrono::nanoseconds(input.ConsumeIntegral<std::int64_t>()));
      }
      return field;
    }
    case 1: {
      auto field = backend::Field::Int64s(std::move(name));
      auto& values = std::get<std::vector<std::int64_t>>(field.values);
      for (std::size_t row = 0; row < rows; ++row) values.push_back(input.ConsumeIntegral<std::int64_t>());
      return field;
    }
    default: {
      auto field = backend::Field::Strings(std::move(name));
      auto& values = std::get<std::vector<std::string>>(field.values);
      for (std::size_t row = 0; row < rows; ++row) values.push_back(input.ConsumeRandomLengthString(40));
      return field;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  backend::Frame frame;
  frame.name = input.ConsumeRandomLengthString(32);
  frame.refId = input.ConsumeRandomLengthString(8);
  const auto rows = input.ConsumeIntegralInRange<std::size_t>(0, 64);
  const auto fieldCount = input.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < fieldCount; ++i) {
    // Now and then a field is a row longer than the others.
    const bool longer = input.ConsumeIntegralInRange(0, 15) == 0;
    frame.fields.push_back(FieldFrom(input, rows + (longer ? 1 : 0)));
  }
  bool equalLengths = true;
  for (const auto& field : frame.fields)
    equalLengths = equalLengths && field.Length() == frame.fields[0].Length();

  const auto encoded = backend::EncodeArrow(frame);
  if (!equalLengths) {
    fuzz::Require(!encoded.has_value(), "fields of unequal length are refused");
    return 0;
  }
  fuzz::Require(encoded.has_value(), "a frame with fields of equal length encodes");
  const auto decoded = arrow_reader::DecodeArrow(*encoded);
  fuzz::Require(decoded.has_value(), "the reader accepts what the encoder writes");
  fuzz::Require(fuzz::SameFrame(frame, *decoded), "the frame reads back unchanged");
  return 0;
}
