// Random frames built from the input, of every field type, nullable or not, with nulls
// anywhere: a valid frame encodes, and the project's own reader gives back exactly that frame;
// a frame with fields of unequal length is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include "fuzz/arrow_support.h"
#include "fuzz/fuzz_support.h"
#include "tools/arrow-reader/arrow_reader.h"

namespace {

backend::Time TimeFrom(FuzzedDataProvider& input) {
  return backend::Time(std::chrono::nanoseconds(input.ConsumeIntegral<std::int64_t>()));
}

// A field of T values: a nullable one with nulls where the input says.
template <class T, class Make>
backend::Field Filled(std::string name, FuzzedDataProvider& input, std::size_t rows, const Make& make) {
  auto field = backend::Field::Of<T>(std::move(name));
  auto& values = std::get<std::vector<T>>(field.values);
  for (std::size_t row = 0; row < rows; ++row) {
    if constexpr (backend::kNullable<T>) {
      if (input.ConsumeBool()) {
        values.emplace_back();
        continue;
      }
    }
    values.push_back(make());
  }
  return field;
}

template <class T>
backend::Field OfType(std::string name, FuzzedDataProvider& input, std::size_t rows) {
  using Plain = backend::PlainOf<T>;
  return Filled<T>(std::move(name), input, rows, [&input]() -> Plain {
    if constexpr (std::same_as<Plain, backend::Time>) return TimeFrom(input);
    if constexpr (std::same_as<Plain, std::int64_t>) return input.ConsumeIntegral<std::int64_t>();
    // Any bit pattern, NaNs and infinities included.
    if constexpr (std::same_as<Plain, double>)
      return std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
    if constexpr (std::same_as<Plain, std::string>) return input.ConsumeRandomLengthString(40);
    if constexpr (std::same_as<Plain, bool>) return input.ConsumeBool();
  });
}

backend::Field FieldFrom(FuzzedDataProvider& input, std::size_t rows) {
  auto name = input.ConsumeRandomLengthString(24);
  // Every alternative of Field::Values.
  using Make = backend::Field (*)(std::string, FuzzedDataProvider&, std::size_t);
  static constexpr Make kTypes[] = {
      OfType<backend::Time>,
      OfType<std::int64_t>,
      OfType<std::string>,
      OfType<double>,
      OfType<bool>,
      OfType<std::optional<backend::Time>>,
      OfType<std::optional<std::int64_t>>,
      OfType<std::optional<std::string>>,
      OfType<std::optional<double>>,
      OfType<std::optional<bool>>,
  };
  static_assert(std::size(kTypes) == std::variant_size_v<backend::Field::Values>);
  return kTypes[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes) - 1)](std::move(name), input,
                                                                                     rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  backend::Frame frame;
  frame.name = input.ConsumeRandomLengthString(32);
  frame.refId = input.ConsumeRandomLengthString(8);
  const auto rows = input.ConsumeIntegralInRange<std::size_t>(0, 80);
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
