/*
 * Encodes a frame of typed columns into one Arrow IPC file held in a string. EncodeArrow checks
 * that the columns are of equal length, then builds the FlatBuffers metadata: a schema message, a
 * record batch message when there are rows, and a footer. LayOutBody decides where the column
 * buffers go, so the file's size is known before a byte of it is written. Writer then fills the
 * file front to back, and its order and padding must repeat that layout exactly. The Json methods
 * supply metadata text that travels in the schema.
 */
#include "backend/frame.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "backend/arrow_format.h"
#include "backend/json_text.h"

namespace backend {

std::string FieldConfig::Json() const {
  json::Writer writer;
  writer.BeginObject();
  if (!unit.empty()) {
    writer.Key("unit");
    writer.String(unit);
  }
  // Tests whether decimals is set, not its value, so a setting of 0 is written.
  if (decimals) {
    writer.Key("decimals");
    writer.Int(*decimals);
  }
  writer.EndObject();
  // Only text and objects are written, which never fail the writer.
  return *std::move(writer).Finish();
}

std::size_t Field::Length() const {
  return std::visit([](const auto& column) { return column.size(); }, values);
}

// Decided by the element type, not by the cells: a field of optionals is nullable even when it is
// empty or holds no null.
bool Field::Nullable() const {
  return std::visit([]<class T>(const std::vector<T>&) { return kNullable<T>; }, values);
}

Result<std::size_t> Frame::Rows() const {
  // A frame without fields is valid and has no rows; returning here also keeps front() off an
  // empty vector.
  if (fields.empty()) {
    return 0;
  }
  const Field& first = fields.front();
  // Lengths are compared with the first field's, and the first mismatch ends the check, so the
  // message names one pair of fields.
  for (const Field& field : fields) {
    if (field.Length() != first.Length()) {
      return Fail("fields of unequal length: \"" + first.name + "\" has " + std::to_string(first.Length()) +
                  " values, \"" + field.name + "\" has " + std::to_string(field.Length()));
    }
  }
  return first.Length();
}

std::string FrameMeta::Json() const {
  json::Writer writer;
  writer.BeginObject();
  if (!type.empty()) {
    writer.Key("type");
    writer.String(type);
  }
  // typeVersion is written whenever meta is, as the SDK does.
  writer.Key("typeVersion");
  writer.BeginArray();
  writer.Int(0);
  writer.Int(0);
  writer.EndArray();
  // Written as an empty list when there are no stats, unlike the optional members around it.
  writer.Key("stats");
  writer.BeginArray();
  for (const QueryStat& stat : stats) {
    writer.BeginObject();
    writer.Key("displayName");
    writer.String(stat.displayName);
    writer.Key("value");
    // JSON has no NaN or infinity, so such a figure is written as 0.
    writer.Float(std::isfinite(stat.value) ? stat.value : 0.0);
    writer.EndObject();
  }
  writer.EndArray();
  if (!preferredVisualisationType.empty()) {
    writer.Key("preferredVisualisationType");
    writer.String(preferredVisualisationType);
  }
  if (!notices.empty()) {
    writer.Key("notices");
    writer.BeginArray();
    for (const Notice& notice : notices) {
      writer.BeginObject();
      writer.Key("severity");
      writer.String(notice.severity);
      writer.Key("text");
      writer.String(notice.text);
      writer.EndObject();
    }
    writer.EndArray();
  }
  writer.EndObject();
  // Should the writer report a failure, the meta shrinks to an empty object and the frame's data
  // can still be encoded.
  return std::move(writer).Finish().value_or("{}");
}

namespace {

using flatbuffers::FlatBufferBuilder;
// An empty tag type: the tables are built by hand from field numbers, so one offset type stands
// for them all. The compiler therefore can't tell a schema's offset from a field's.
struct Table {};
using TableOffset = flatbuffers::Offset<Table>;

// How a field of T values is declared in the schema.
struct ColumnType {
  arrow::TypeTag tag;
  std::string_view tstype;
};
// Goes by the plain type, so T and std::optional<T> share a declaration and nullability is written
// separately. A value type without a line here gives the lambda no return value and fails to
// compile.
template <class T>
constexpr ColumnType kColumnType = [] {
  using Plain = PlainOf<T>;
  if constexpr (std::same_as<Plain, Time>) return ColumnType{arrow::TypeTag::Timestamp, "time"};
  if constexpr (std::same_as<Plain, std::int64_t>) return ColumnType{arrow::TypeTag::Int, "number"};
  if constexpr (std::same_as<Plain, double>) return ColumnType{arrow::TypeTag::FloatingPoint, "number"};
  if constexpr (std::same_as<Plain, std::string>) return ColumnType{arrow::TypeTag::Utf8, "string"};
  if constexpr (std::same_as<Plain, bool>) return ColumnType{arrow::TypeTag::Bool, "boolean"};
}();

ColumnType TypeOf(const Field& field) {
  return std::visit([]<class T>(const std::vector<T>&) { return kColumnType<T>; }, field.values);
}

// FlatBuffers doesn't allow a string, vector or table to be started inside an open table, so both
// texts are created before StartTable. The other table builders here follow the same order.
TableOffset KeyValue(FlatBufferBuilder& builder, std::string_view key, std::string_view value) {
  const auto keyText = builder.CreateString(key.data(), key.size());
  const auto valueText = builder.CreateString(value.data(), value.size());
  const auto start = builder.StartTable();
  builder.AddOffset(arrow::key_value::kKey, keyText);
  builder.AddOffset(arrow::key_value::kValue, valueText);
  return {builder.EndTable(start)};
}

// Labels as Grafana reads them: one JSON object of strings, its keys sorted.
std::string LabelsJson(const Labels& labels) {
  json::Writer writer;
  writer.BeginObject();
  for (const auto& [key, value] : labels) {
    writer.Key(key);
    writer.String(value);
  }
  writer.EndObject();
  // Only text and objects are written, which never fail the writer.
  return *std::move(writer).Finish();
}

TableOffset TypeTable(FlatBufferBuilder& builder, arrow::TypeTag tag) {
  const auto start = builder.StartTable();
  switch (tag) {
    case arrow::TypeTag::Timestamp:
      builder.AddElement<std::int16_t>(arrow::timestamp_type::kUnit, arrow::kNanosecond);
      break;
    case arrow::TypeTag::Int:
      builder.AddElement<std::int32_t>(arrow::int_type::kBitWidth, 64);
      builder.AddElement<std::uint8_t>(arrow::int_type::kIsSigned, 1);
      break;
    case arrow::TypeTag::FloatingPoint:
      builder.AddElement<std::int16_t>(arrow::floating_point_type::kPrecision, arrow::kDoublePrecision);
      break;
    case arrow::TypeTag::Utf8:
    case arrow::TypeTag::Bool:
      // These types have no parameters, yet the field still needs a type table to point at, so an
      // empty one is built.
      break;
  }
  return {builder.EndTable(start)};
}

TableOffset FieldTable(FlatBufferBuilder& builder, const Field& field) {
  const ColumnType type = TypeOf(field);
  const auto name = builder.CreateString(field.name);
  const auto typeTable = TypeTable(builder, type.tag);
  // None of the field types nests others, so the list of children is present but empty.
  const auto children = builder.CreateVector(std::vector<TableOffset>{});
  // The tstype entry is written for every field; labels and config follow only when they hold
  // something.
  std::vector<TableOffset> pairs{KeyValue(builder, "tstype", type.tstype)};
  if (!field.labels.empty()) {
    pairs.push_back(KeyValue(builder, "labels", LabelsJson(field.labels)));
  }
  if (!field.config.Empty()) {
    pairs.push_back(KeyValue(builder, "config", field.config.Json()));
  }
  const auto metadata = builder.CreateVector(pairs);
  const auto start = builder.StartTable();
  builder.AddOffset(arrow::field::kName, name);
  builder.AddElement<std::uint8_t>(arrow::field::kNullable, field.Nullable() ? 1 : 0);
  // Must name the kind of table that typeTable points to, since a reader uses it to interpret that
  // table; both come from the same type.tag.
  builder.AddElement<std::uint8_t>(arrow::field::kTypeType, static_cast<std::uint8_t>(type.tag));
  builder.AddOffset(arrow::field::kType, typeTable);
  builder.AddOffset(arrow::field::kChildren, children);
  builder.AddOffset(arrow::field::kCustomMetadata, metadata);
  return {builder.EndTable(start)};
}

// Built twice per file, once for the schema message and once for the footer.
TableOffset SchemaTable(FlatBufferBuilder& builder, const Frame& frame) {
  // Offsets mean something only in the builder that made them, so the footer can't point at the
  // schema message's tables and needs its own copy.
  std::vector<TableOffset> fieldTables;
  fieldTables.reserve(frame.fields.size());
  for (const Field& field : frame.fields) {
    fieldTables.push_back(FieldTable(builder, field));
  }
  const auto fields = builder.CreateVector(fieldTables);
  // The name and refId entries are written even when empty; meta is added only when set.
  std::vector metadataEntries{KeyValue(builder, "name", frame.name), KeyValue(builder, "refId", frame.refId)};
  if (!frame.meta.empty()) metadataEntries.push_back(KeyValue(builder, "meta", frame.meta.Json()));
  const auto metadata = builder.CreateVector(metadataEntries);
  const auto start = builder.StartTable();
  builder.AddElement<std::int16_t>(arrow::schema::kEndianness, arrow::kLittleEndian);
  builder.AddOffset(arrow::schema::kFields, fields);
  builder.AddOffset(arrow::schema::kCustomMetadata, metadata);
  return {builder.EndTable(start)};
}

// Wraps a finished header table in the message table and closes the builder, after which its
// buffer and size can be read. The header must come from this same builder, and bodyLength counts
// the padded body that follows, 0 for a schema.
void FinishMessage(FlatBufferBuilder& builder, std::uint8_t headerType, TableOffset header,
                   std::int64_t bodyLength) {
  const auto start = builder.StartTable();
  builder.AddElement<std::int16_t>(arrow::message::kVersion, arrow::kMetadataVersionV5);
  builder.AddElement<std::uint8_t>(arrow::message::kHeaderType, headerType);
  builder.AddOffset(arrow::message::kHeader, header);
  builder.AddElement<std::int64_t>(arrow::message::kBodyLength, bodyLength);
  builder.Finish(TableOffset(builder.EndTable(start)));
}

// Where each field's buffers go in the record batch body (the body's buffers are 8-aligned).
struct BodyLayout {
  // One node per field, in field order, holding its row and null counts.
  std::vector<arrow::FieldNode> nodes;
  // Two entries per field, or three for text, in field order: validity bitmap, then offsets for
  // text, then values.
  std::vector<arrow::BufferRef> buffers;
  // The padded bytes laid out so far, which is also the offset of the next buffer.
  std::size_t size = 0;
};

// The text of a Utf8 cell; a null has none.
const std::string& TextOf(const std::string& text) { return text; }
const std::string& TextOf(const std::optional<std::string>& text) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string kNone;
  return text ? *text : kNone;
}

// The nulls of a field; none for a field that is not nullable, which is not looked at.
std::size_t NullCount(const Field& field) {
  return std::visit(
      []<class T>(const std::vector<T>& values) -> std::size_t {
        if constexpr (kNullable<T>) {
          // For an optional<bool>, !cell asks whether the cell is empty, so a stored false isn't
          // counted as a null.
          return static_cast<std::size_t>(std::ranges::count_if(values, [](const T& cell) { return !cell; }));
        } else {
          return 0;
        }
      },
      field.values);
}

// Computes the place of each buffer without writing it. Take the texts "ab", null, "c": the bitmap
// is 1 byte at offset 0, the four offsets take 16 bytes at 8, the text takes 3 bytes at 24, and
// the body is 32 bytes long. Any change here needs the same change in Writer::Column, and rows
// must equal every field's length.
Result<BodyLayout> LayOutBody(const Frame& frame, std::size_t rows) {
  BodyLayout layout;
  layout.nodes.reserve(frame.fields.size());
  layout.buffers.reserve(frame.fields.size() * 3);
  const auto add = [&layout](std::size_t length) {
    // The entry records the length without padding, while size moves on to the next multiple of 8,
    // so each buffer starts aligned.
    layout.buffers.push_back({static_cast<std::int64_t>(layout.size), static_cast<std::int64_t>(length)});
    layout.size += arrow::Pad8(length);
  };
  for (const Field& field : frame.fields) {
    const std::size_t nulls = NullCount(field);
    layout.nodes.push_back({static_cast<std::int64_t>(rows), static_cast<std::int64_t>(nulls)});
    // The validity bitmap: without nulls it is left out (an empty buffer), as readers allow.
    add(nulls > 0 ? arrow::BitmapBytes(rows) : 0);
    const auto laid = std::visit(
        [&]<class T>(const std::vector<T>& values) -> Result<void> {
          using Plain = PlainOf<T>;
          if constexpr (std::same_as<Plain, std::string>) {
            std::size_t bytes = 0;
            for (const T& text : values) {
              bytes += TextOf(text).size();
            }
            // The last offset equals the total text length. Checking it here lets Writer add up
            // the offsets in an int32_t without overflow.
            if (bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
              return Fail("field \"" + field.name + "\" holds more text than 32-bit offsets reach");
            }
            add((rows + 1) * sizeof(std::int32_t));
            add(bytes);
          } else if constexpr (std::same_as<Plain, bool>) {
            add(arrow::BitmapBytes(rows));
          } else {
            // Times, integers and doubles share this branch, which counts 8 bytes per value; a
            // type of another width must not slip into it.
            static_assert(sizeof(Plain) == sizeof(std::int64_t));
            add(rows * sizeof(std::int64_t));
          }
          return {};
        },
        field.values);
    if (!laid) {
      return std::unexpected(laid.error());
    }
  }
  return layout;
}

// Fills the bytes of a file sized in advance, front to back.
class Writer {
 public:
  explicit Writer(char* out) : out_(out) {}

  void Bytes(const void* data, std::size_t size) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (size == 0) {
      return;
    }
    std::memcpy(out_, data, size);
    out_ += size;
  }
  template <class T>
  requires std::is_trivially_copyable_v<T>
  void Value(T value) { Bytes(&value, sizeof value); }
  // The string's memory isn't cleared beforehand, so padding has to be written out.
  void Zeros(std::size_t count) {
    std::memset(out_, 0, count);
    out_ += count;
  }
  // Zero padding up to the next multiple of 8 of a part `written` bytes long.
  void PadAfter(std::size_t written) { Zeros(arrow::Pad8(written) - written); }

  // An encapsulated message: marker, padded metadata length, metadata, padding.
  void Message(std::span<const std::uint8_t> metadata) {
    Value(arrow::kContinuation);
    // The length given is that of the padded metadata, without the marker and the length itself.
    Value(static_cast<std::int32_t>(arrow::Pad8(metadata.size())));
    Bytes(metadata.data(), metadata.size());
    PadAfter(metadata.size());
  }

  // One field's buffers after its validity bitmap, which is written when it has nulls.
  template <class T>
  void Column(const std::vector<T>& values, std::size_t nulls) {
    if constexpr (kNullable<T>) {
      // The same test LayOutBody uses to give the bitmap a length. If the two differed, the
      // buffers after it would no longer sit at their recorded offsets.
      if (nulls > 0) {
        Bits(values.size(), [&values](std::size_t row) { return values[row].has_value(); });
      }
    }
    Values(values);
  }

 private:
  // Bit-packed, least significant bit first, padded.
  template <class Bit>
  void Bits(std::size_t count, const Bit& bit) {
    // Builds one byte per turn. Ten rows give two bytes, rows 8 and 9 landing in bits 0 and 1 of
    // the second, and then six bytes of padding.
    for (std::size_t first = 0; first < count; first += 8) {
      std::uint8_t byte = 0;
      // The bound stops at the last row, so the unused bits of the final byte stay zero.
      for (std::size_t i = first; i < std::min(count, first + 8); ++i) {
        byte |= static_cast<std::uint8_t>(bit(i) ? 1U << (i - first) : 0U);
      }
      Value(byte);
    }
    PadAfter(arrow::BitmapBytes(count));
  }

  void Values(const std::vector<Time>& times) {
    for (const Time time : times) {
      Value(static_cast<std::int64_t>(time.time_since_epoch().count()));
    }
    // Eight-byte values already end on a multiple of 8, so this adds nothing.
    PadAfter(times.size() * sizeof(std::int64_t));
  }
  template <class Number>
  requires(std::same_as<Number, std::int64_t> ||
           std::same_as<Number, double>) void Values(const std::vector<Number>& numbers) {
    Bytes(numbers.data(), numbers.size() * sizeof(Number));
    PadAfter(numbers.size() * sizeof(Number));
  }
  void Values(const std::vector<bool>& flags) {
    Bits(flags.size(), [&flags](std::size_t row) { return static_cast<bool>(flags[row]); });
  }
  void Values(const std::vector<std::optional<bool>>& flags) {
    // A null is stored as a 0 bit, the same as false; the validity bitmap tells them apart.
    Bits(flags.size(), [&flags](std::size_t row) { return flags[row].value_or(false); });
  }
  // Fixed-width values with nulls: a null's slot holds zero.
  void Values(const std::vector<std::optional<Time>>& times) {
    for (const auto& time : times) {
      Value(time ? static_cast<std::int64_t>(time->time_since_epoch().count()) : std::int64_t{0});
    }
    PadAfter(times.size() * sizeof(std::int64_t));
  }
  template <class Number>
  requires(std::same_as<Number, std::int64_t> ||
           std::same_as<Number, double>) void Values(const std::vector<std::optional<Number>>& numbers) {
    for (const auto& number : numbers) {
      Value(number.value_or(Number{0}));
    }
    PadAfter(numbers.size() * sizeof(Number));
  }
  // Texts: offsets, then the bytes; a null is an empty slot.
  template <class Text>
  requires(std::same_as<PlainOf<Text>, std::string>) void Values(const std::vector<Text>& texts) {
    // Writes one offset more than there are texts, so that text i runs from offset i to offset i +
    // 1. For "ab", null, "c" the offsets are 0, 2, 2, 3.
    std::int32_t offset = 0;
    Value(offset);
    for (const Text& text : texts) {
      offset += static_cast<std::int32_t>(TextOf(text).size());
      Value(offset);
    }
    // An even number of texts leaves an odd number of 4-byte offsets: two texts take 12 bytes and
    // get 4 of padding.
    PadAfter((texts.size() + 1) * sizeof(std::int32_t));
    for (const Text& text : texts) {
      Bytes(TextOf(text).data(), TextOf(text).size());
    }
    PadAfter(static_cast<std::size_t>(offset));
  }

  // The next byte to write. It carries no end, so the size computed in EncodeArrow must cover
  // everything written.
  char* out_;
};

// A view into the builder's own buffer: the builder must be finished first and must outlive the
// view.
std::span<const std::uint8_t> MetadataOf(const FlatBufferBuilder& builder) {
  return {builder.GetBufferPointer(), builder.GetSize()};
}

std::size_t MessageSize(const FlatBufferBuilder& builder) {
  // The prefix covers the marker and the length that Writer::Message puts before the metadata.
  return arrow::kMessagePrefix + arrow::Pad8(builder.GetSize());
}

}  // namespace

Result<std::string> EncodeArrow(const Frame& frame) {
  const auto rows = frame.Rows();
  if (!rows) {
    return std::unexpected(rows.error());
  }
  // A frame without rows becomes a file with a schema and a footer but no record batch.
  const bool hasBatch = *rows > 0;

  FlatBufferBuilder schemaMessage(1024);
  FinishMessage(schemaMessage, arrow::kHeaderSchema, SchemaTable(schemaMessage, frame), 0);

  BodyLayout body;
  // Without rows this builder is never finished, so its later uses sit behind hasBatch.
  FlatBufferBuilder batchMessage(hasBatch ? 256 + (32 * frame.fields.size()) : 1);
  std::vector<arrow::Block> blocks;
  if (hasBatch) {
    // Done before the file is allocated, so a field with too much text fails without any output.
    auto layout = LayOutBody(frame, *rows);
    if (!layout) {
      return std::unexpected(layout.error());
    }
    body = *std::move(layout);
    const auto nodes = batchMessage.CreateVectorOfStructs(body.nodes.data(), body.nodes.size());
    const auto buffers = batchMessage.CreateVectorOfStructs(body.buffers.data(), body.buffers.size());
    const auto start = batchMessage.StartTable();
    batchMessage.AddElement<std::int64_t>(arrow::record_batch::kLength, static_cast<std::int64_t>(*rows));
    batchMessage.AddOffset(arrow::record_batch::kNodes, nodes);
    batchMessage.AddOffset(arrow::record_batch::kBuffers, buffers);
    FinishMessage(batchMessage, arrow::kHeaderRecordBatch, TableOffset(batchMessage.EndTable(start)),
                  static_cast<std::int64_t>(body.size));
    // The batch starts right after the file prefix and the schema message. Its metaDataLength
    // includes the message prefix, unlike the length written inside the message.
    blocks.push_back({.offset = static_cast<std::int64_t>(arrow::kFilePrefix + MessageSize(schemaMessage)),
                      .metaDataLength = static_cast<std::int32_t>(MessageSize(batchMessage)),
                      .padding = 0,
                      .bodyLength = static_cast<std::int64_t>(body.size)});
  }

  FlatBufferBuilder footer(1024);
  {
    const auto schema = SchemaTable(footer, frame);
    // No column is dictionary-encoded, so this list is empty.
    const auto dictionaries = footer.CreateVectorOfStructs<arrow::Block>(nullptr, 0);
    const auto recordBatches = footer.CreateVectorOfStructs(blocks.data(), blocks.size());
    const auto start = footer.StartTable();
    footer.AddElement<std::int16_t>(arrow::footer::kVersion, arrow::kMetadataVersionV5);
    footer.AddOffset(arrow::footer::kSchema, schema);
    footer.AddOffset(arrow::footer::kDictionaries, dictionaries);
    footer.AddOffset(arrow::footer::kRecordBatches, recordBatches);
    footer.Finish(TableOffset(footer.EndTable(start)));
  }

  // Adds up the parts in the order they are written below; the second kMessagePrefix is the
  // end-of-stream marker with its zero length. A part added to one place must be added to the
  // other.
  const std::size_t size = arrow::kFilePrefix + MessageSize(schemaMessage) +
                           (hasBatch ? MessageSize(batchMessage) + body.size : 0) + arrow::kMessagePrefix +
                           footer.GetSize() + arrow::kFileSuffix;
  std::string file;
  // Avoids clearing memory that is about to be overwritten. The returned size becomes the string's
  // length, so the lambda must have set every byte up to it.
  file.resize_and_overwrite(size, [&](char* data, std::size_t) {
    Writer out(data);
    out.Bytes(arrow::kMagic.data(), arrow::kMagic.size());
    out.PadAfter(arrow::kMagic.size());
    out.Message(MetadataOf(schemaMessage));
    if (hasBatch) {
      out.Message(MetadataOf(batchMessage));
      // Buffers carry no names, so the fields must go out in the order LayOutBody visited them.
      for (std::size_t i = 0; i < frame.fields.size(); ++i) {
        // Reuses the count taken during layout, which saves a second pass and keeps the choice
        // about the bitmap the same.
        const auto nulls = static_cast<std::size_t>(body.nodes[i].nullCount);
        std::visit([&out, nulls](const auto& column) { out.Column(column, nulls); }, frame.fields[i].values);
      }
    }
    out.Value(arrow::kContinuation);  // end of stream: marker and a zero length
    out.Value(std::int32_t{0});
    out.Bytes(footer.GetBufferPointer(), footer.GetSize());
    // The footer's length comes after it, so a reader can start at the end of the file, step back
    // over the magic and this length, and find the footer.
    out.Value(static_cast<std::int32_t>(footer.GetSize()));
    out.Bytes(arrow::kMagic.data(), arrow::kMagic.size());
    return size;
  });
  return file;
}

}  // namespace backend
