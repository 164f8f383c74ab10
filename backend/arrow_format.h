#pragma once

// The parts of the Arrow IPC format that data frames use: flatbuffer slot numbers of the
// metadata tables, enum values, the inline structs and the file framing. Shared by the
// encoder (frame.cc) and the reader (arrow_reader.cc).

#include <flatbuffers/flatbuffers.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace backend::arrow {

static_assert(std::endian::native == std::endian::little, "Arrow buffers are written in host byte order");

// The vtable offset of a table's field with slot number `id` (declaration order; a union
// takes two slots, its type tag first).
constexpr flatbuffers::voffset_t Slot(int id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

namespace message {
constexpr auto kVersion = Slot(0);
constexpr auto kHeaderType = Slot(1);
constexpr auto kHeader = Slot(2);
constexpr auto kBodyLength = Slot(3);
}  // namespace message

namespace schema {
constexpr auto kEndianness = Slot(0);
constexpr auto kFields = Slot(1);
constexpr auto kCustomMetadata = Slot(2);
}  // namespace schema

namespace field {
constexpr auto kName = Slot(0);
constexpr auto kNullable = Slot(1);
constexpr auto kTypeType = Slot(2);
constexpr auto kType = Slot(3);
constexpr auto kChildren = Slot(5);
constexpr auto kCustomMetadata = Slot(6);
}  // namespace field

namespace key_value {
constexpr auto kKey = Slot(0);
constexpr auto kValue = Slot(1);
}  // namespace key_value

namespace int_type {
constexpr auto kBitWidth = Slot(0);
constexpr auto kIsSigned = Slot(1);
}  // namespace int_type

namespace floating_point_type {
constexpr auto kPrecision = Slot(0);
}  // namespace floating_point_type

namespace timestamp_type {
constexpr auto kUnit = Slot(0);
}  // namespace timestamp_type

namespace record_batch {
constexpr auto kLength = Slot(0);
constexpr auto kNodes = Slot(1);
constexpr auto kBuffers = Slot(2);
constexpr auto kCompression = Slot(3);
}  // namespace record_batch

namespace footer {
constexpr auto kVersion = Slot(0);
constexpr auto kSchema = Slot(1);
constexpr auto kDictionaries = Slot(2);
constexpr auto kRecordBatches = Slot(3);
}  // namespace footer

constexpr std::int16_t kMetadataVersionV5 = 4;
constexpr std::uint8_t kHeaderSchema = 1;
constexpr std::uint8_t kHeaderRecordBatch = 3;
constexpr std::int16_t kLittleEndian = 0;
constexpr std::int16_t kNanosecond = 3;
constexpr std::int16_t kLargestTimeUnit = 3;  // SECOND 0 .. NANOSECOND 3
constexpr std::int16_t kDoublePrecision = 2;  // HALF 0, SINGLE 1, DOUBLE 2

enum class TypeTag : std::uint8_t { Int = 2, FloatingPoint = 3, Utf8 = 5, Bool = 6, Timestamp = 10 };

// Inline structs of the RecordBatch and Footer tables, laid out as the format stores them.
struct FieldNode {
  std::int64_t length;
  std::int64_t nullCount;
};
struct BufferRef {
  std::int64_t offset;
  std::int64_t length;
};
struct Block {
  std::int64_t offset;
  std::int32_t metaDataLength;
  std::int32_t padding;
  std::int64_t bodyLength;
};
static_assert(sizeof(FieldNode) == 16 && sizeof(BufferRef) == 16 && sizeof(Block) == 24);

constexpr std::string_view kMagic = "ARROW1";
constexpr std::uint32_t kContinuation = 0xFFFFFFFF;
constexpr std::size_t kFilePrefix = 8;     // magic and two zero bytes
constexpr std::size_t kFileSuffix = 10;    // footer length and magic
constexpr std::size_t kMessagePrefix = 8;  // continuation marker and metadata length

constexpr std::size_t Pad8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Bytes of a bitmap of `bits` bits: validity bitmaps and Bool values, bit i of the column in
// bit i % 8 (least significant first) of byte i / 8.
constexpr std::size_t BitmapBytes(std::size_t bits) { return (bits + 7) / 8; }

}  // namespace backend::arrow
