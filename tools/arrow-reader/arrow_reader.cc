/*
 * Decodes an Arrow IPC file held in memory into a frame with its metadata, for signed 64-bit
 * integer, double, text, boolean and timestamp columns. DecodeArrowFile finds the footer from the
 * end of the file, turns its schema into empty typed fields, and then appends each listed record
 * batch to those fields. Footer and batch metadata are flatbuffers, copied to aligned storage and
 * read through TableView, whose views need that copy and its verifier alive. BatchReader takes
 * column buffers strictly in schema order, straight from the file's bytes. Any failure comes back
 * as an error, without a partial frame.
 */
#include "tools/arrow-reader/arrow_reader.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "backend/arrow_format.h"

namespace arrow_reader {
namespace {

namespace arrow = backend::arrow;
using backend::Error;
using backend::Fail;
using backend::Field;
using backend::Frame;
using backend::kNullable;
using backend::PlainOf;
using backend::Result;
using backend::Time;
using backend::Wrap;

namespace fb = flatbuffers;

// Copies the bytes out because the address may not be aligned for T. Nothing is checked here: the
// caller must know that sizeof(T) bytes are readable at that address.
template <class T>
T Load(const void* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// A flatbuffer copied to 8-aligned storage: the file may hold it at any address, and its
// scalars are read in place.
class AlignedCopy {
 public:
  // Rounds up to whole words, so 13 bytes take 2 words, while size_ stays 13 and the verifier does
  // not count the padding as data. An empty input skips the copy, as either pointer may then be
  // null.
  explicit AlignedCopy(std::string_view bytes) : words_((bytes.size() + 7) / 8), size_(bytes.size()) {
    if (size_ > 0) {
      std::memcpy(words_.data(), bytes.data(), size_);
    }
  }
  [[nodiscard]] const std::uint8_t* data() const {
    return reinterpret_cast<const std::uint8_t*>(words_.data());
  }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::vector<std::uint64_t> words_;
  std::size_t size_;
};

// One table of a flatbuffer, its vtable verified; every accessor verifies what it reads.
class TableView {
 public:
  // The way every view is made, so holding a TableView means its table start and vtable were
  // checked. The view keeps `what` without copying it, so pass a string literal or something else
  // that outlives the view.
  static Result<TableView> At(fb::Verifier& verifier, const std::uint8_t* buffer, std::size_t position,
                              std::string_view what) {
    const auto* table = reinterpret_cast<const fb::Table*>(buffer + position);
    if (!table->VerifyTableStart(verifier)) {
      return Fail("malformed " + std::string(what) + " table");
    }
    verifier.EndTable();  // nesting here is fixed by the reader, not by the data
    return TableView(verifier, buffer, position, what);
  }

  // A flatbuffer begins with the offset of its root table. VerifyOffset returns 0 for an offset it
  // rejects, so 0 can stand for failure.
  static Result<TableView> Root(fb::Verifier& verifier, const AlignedCopy& copy, std::string_view what) {
    const auto offset = verifier.VerifyOffset(std::size_t{0});
    if (offset == 0) {
      return Fail("malformed " + std::string(what) + ": bad root offset");
    }
    return At(verifier, copy.data(), offset, what);
  }

  // An absent field passes the verification and yields the fallback, so callers pass the value
  // that absence stands for. A present field must lie inside the buffer and be aligned for T.
  template <class T>
  [[nodiscard]] Result<T> Scalar(fb::voffset_t slot, T fallback) const {
    if (!Table()->VerifyField<T>(*verifier_, slot, sizeof(T))) {
      return Malformed();
    }
    return Table()->GetField<T>(slot, fallback);
  }

  // Looks only in the vtable, which At has checked; what the field refers to is neither followed
  // nor verified.
  [[nodiscard]] bool Has(fb::voffset_t slot) const { return Table()->GetOptionalFieldOffset(slot) != 0; }

  // A table the field refers to; an absent one is an error, naming `what`.
  [[nodiscard]] Result<TableView> Child(fb::voffset_t slot, std::string_view what) const {
    const auto target = Reference(slot);
    if (!target) {
      return std::unexpected(target.error());
    }
    if (*target == 0) {
      return Fail(std::string(what_) + " table without " + std::string(what));
    }
    return At(*verifier_, buffer_, *target, what);
  }

  // An absent string reads as empty.
  [[nodiscard]] Result<std::string_view> String(fb::voffset_t slot) const {
    const auto target = Reference(slot);
    if (!target) {
      return std::unexpected(target.error());
    }
    if (*target == 0) {
      return std::string_view();
    }
    // The length and the terminator must be verified before size() is used. The returned view
    // points into the aligned copy, so it must be copied to outlive that.
    const auto* text = reinterpret_cast<const fb::String*>(buffer_ + *target);
    if (!verifier_->VerifyString(text)) {
      return Malformed();
    }
    return std::string_view(text->c_str(), text->size());
  }

  // An absent vector reads as empty.
  [[nodiscard]] Result<std::vector<TableView>> Tables(fb::voffset_t slot, std::string_view what) const {
    const auto elements = Vector(slot, sizeof(fb::uoffset_t));
    if (!elements) {
      return std::unexpected(elements.error());
    }
    // The vector has been verified to fit in the buffer, so its count is bounded by the buffer's
    // size and the reservation cannot be driven by a made-up number.
    std::vector<TableView> tables;
    tables.reserve(elements->count);
    for (std::size_t i = 0; i < elements->count; ++i) {
      // Each element holds an offset counted from its own position, not from the vector's start:
      // with the first element at 40, element 1 sits at 44, and an offset of 20 there means a
      // table at 64.
      const std::size_t at = elements->first + (i * sizeof(fb::uoffset_t));
      const auto offset = verifier_->VerifyOffset(at);
      if (offset == 0) {
        return Malformed();
      }
      auto table = At(*verifier_, buffer_, at + offset, what);
      if (!table) {
        return std::unexpected(table.error());
      }
      tables.push_back(*table);
    }
    return tables;
  }

  // Copies the elements byte for byte, so Struct must have exactly the size and layout it has in
  // the file. The copy owns its data and may outlive the buffer. An absent vector gives an empty
  // result.
  template <class Struct>
  [[nodiscard]] Result<std::vector<Struct>> Structs(fb::voffset_t slot) const {
    const auto elements = Vector(slot, sizeof(Struct));
    if (!elements) {
      return std::unexpected(elements.error());
    }
    std::vector<Struct> structs(elements->count);
    if (!structs.empty()) {
      std::memcpy(structs.data(), buffer_ + elements->first, structs.size() * sizeof(Struct));
    }
    return structs;
  }

 private:
  struct Elements {
    std::size_t first;  // position of the first element
    std::size_t count;
  };

  TableView(fb::Verifier& verifier, const std::uint8_t* buffer, std::size_t position, std::string_view what)
      : verifier_(&verifier), buffer_(buffer), position_(position), what_(what) {}

  [[nodiscard]] const fb::Table* Table() const {
    return reinterpret_cast<const fb::Table*>(buffer_ + position_);
  }

  [[nodiscard]] std::unexpected<Error> Malformed() const {
    return Fail("malformed " + std::string(what_) + " table");
  }

  // The position a reference field points at; 0 when the field is absent.
  [[nodiscard]] Result<std::size_t> Reference(fb::voffset_t slot) const {
    const fb::voffset_t fieldOffset = Table()->GetOptionalFieldOffset(slot);
    if (fieldOffset == 0) {
      return 0;
    }
    const std::size_t at = position_ + fieldOffset;
    const auto offset = verifier_->VerifyOffset(at);
    if (offset == 0) {
      return Malformed();
    }
    return at + offset;
  }

  // The element count is stored just before the first element, hence the step over one uoffset_t.
  // Count and elements are verified together before the count is loaded. An absent vector becomes
  // zero elements, so `first` must not be used without looking at `count`.
  [[nodiscard]] Result<Elements> Vector(fb::voffset_t slot, std::size_t elementSize) const {
    const auto target = Reference(slot);
    if (!target) {
      return std::unexpected(target.error());
    }
    if (*target == 0) {
      return Elements{.first = 0, .count = 0};
    }
    if (!verifier_->VerifyVectorOrString(buffer_ + *target, elementSize)) {
      return Malformed();
    }
    return Elements{.first = *target + sizeof(fb::uoffset_t),
                    .count = Load<fb::uoffset_t>(buffer_ + *target)};
  }

  // Shared by all views of one flatbuffer and not owned. Its table count keeps growing as views
  // are made, which is why const accessors still change it through this pointer.
  fb::Verifier* verifier_;
  const std::uint8_t* buffer_;
  std::size_t position_;
  std::string_view what_;
};

// A verifier for one flatbuffer of the file, with the limits a frame's metadata never nears.
fb::Verifier VerifierFor(const AlignedCopy& copy) {
  fb::Verifier::Options options;
  // The depth falls back after each table because At ends it at once, but the table count adds up
  // over the whole flatbuffer. The second limit is therefore the one that bounds the work when
  // many offsets point at the same table.
  options.max_depth = 64;
  options.max_tables = 1'000'000;
  return fb::Verifier(copy.data(), copy.size(), options);
}

// Keeps the pairs in file order, repeated keys included, and copies the text, since the strings
// read are views into the flatbuffer. A missing vector gives empty metadata, and a missing key or
// value an empty string.
Result<ArrowMetadata> ReadMetadata(const TableView& table, fb::voffset_t slot) {
  const auto pairs = table.Tables(slot, "KeyValue");
  if (!pairs) {
    return std::unexpected(pairs.error());
  }
  ArrowMetadata metadata;
  metadata.reserve(pairs->size());
  for (const TableView& pair : *pairs) {
    const auto key = pair.String(arrow::key_value::kKey);
    const auto value = pair.String(arrow::key_value::kValue);
    if (!key) {
      return std::unexpected(key.error());
    }
    if (!value) {
      return std::unexpected(value.error());
    }
    metadata.emplace_back(std::string(*key), std::string(*value));
  }
  return metadata;
}

struct Schema {
  DecodedArrow decoded;  // the frame's fields still empty, each of its type and nullability
};

// An empty field of value type T, nullable when the schema says so.
template <class T>
Field EmptyOf(std::string name, bool nullable) {
  // The element type chosen here decides later how the column is decoded: BatchReader visits the
  // field's vector and picks its reading code by that type.
  return nullable ? Field::Of<std::optional<T>>(std::move(name)) : Field::Of<T>(std::move(name));
}

// The tag says which kind of table `type` is, and the same slot means different things in
// different kinds, so each case reads only its own slots. The name is moved only in the successful
// returns, which leaves it whole for the error messages.
Result<Field> EmptyField(std::string name, std::uint8_t tag, const TableView& type, bool nullable) {
  const auto unsupported = [&name](const std::string& what) {
    return Fail("field \"" + name + "\": " + what);
  };
  switch (static_cast<arrow::TypeTag>(tag)) {
    case arrow::TypeTag::Timestamp: {
      const auto unit = type.Scalar<std::int16_t>(arrow::timestamp_type::kUnit, 0);
      if (!unit) {
        return std::unexpected(unit.error());
      }
      if (*unit < 0 || *unit > arrow::kLargestTimeUnit) {
        return unsupported("unknown time unit " + std::to_string(*unit));
      }
      return EmptyOf<Time>(std::move(name), nullable);
    }
    case arrow::TypeTag::Int: {
      const auto bitWidth = type.Scalar<std::int32_t>(arrow::int_type::kBitWidth, 0);
      const auto isSigned = type.Scalar<std::uint8_t>(arrow::int_type::kIsSigned, 0);
      if (!bitWidth) {
        return std::unexpected(bitWidth.error());
      }
      if (!isSigned) {
        return std::unexpected(isSigned.error());
      }
      // A missing width reads as 0 and is refused here like any other. A signed 32-bit column, for
      // example, fails with "signed 32-bit integers are not read".
      if (*bitWidth != 64 || *isSigned == 0) {
        return unsupported(std::string(*isSigned != 0 ? "" : "un") + "signed " + std::to_string(*bitWidth) +
                           "-bit integers are not read, only signed 64-bit ones");
      }
      return EmptyOf<std::int64_t>(std::move(name), nullable);
    }
    case arrow::TypeTag::FloatingPoint: {
      const auto precision = type.Scalar<std::int16_t>(arrow::floating_point_type::kPrecision, 0);
      if (!precision) {
        return std::unexpected(precision.error());
      }
      if (*precision != arrow::kDoublePrecision) {
        return unsupported("floating point of precision " + std::to_string(*precision) +
                           " is not read, only 64-bit (DOUBLE) values");
      }
      return EmptyOf<double>(std::move(name), nullable);
    }
    case arrow::TypeTag::Utf8:
      return EmptyOf<std::string>(std::move(name), nullable);
    case arrow::TypeTag::Bool:
      return EmptyOf<bool>(std::move(name), nullable);
  }
  // Reached by tags that match no case, among them the 0 that stands for a field without a type
  // tag.
  return unsupported("unsupported Arrow type (union tag " + std::to_string(tag) + ")");
}

Result<Schema> ReadSchema(const TableView& table) {
  // A missing endianness means little-endian, so absence passes the check below.
  const auto endianness = table.Scalar<std::int16_t>(arrow::schema::kEndianness, arrow::kLittleEndian);
  if (!endianness) {
    return std::unexpected(endianness.error());
  }
  if (*endianness != arrow::kLittleEndian) {
    return Fail("big-endian data is not read");
  }

  Schema schema;
  auto metadata = ReadMetadata(table, arrow::schema::kCustomMetadata);
  if (!metadata) {
    return std::unexpected(metadata.error());
  }
  schema.decoded.schemaMetadata = *std::move(metadata);
  // The two keys are copied into the frame and also stay in the metadata. If a key is repeated,
  // its last value wins.
  for (const auto& [key, value] : schema.decoded.schemaMetadata) {
    if (key == "name") {
      schema.decoded.frame.name = value;
    }
    if (key == "refId") {
      schema.decoded.frame.refId = value;
    }
  }

  const auto fields = table.Tables(arrow::schema::kFields, "Field");
  if (!fields) {
    return std::unexpected(fields.error());
  }
  for (const TableView& field : *fields) {
    const auto name = field.String(arrow::field::kName);
    const auto nullable = field.Scalar<std::uint8_t>(arrow::field::kNullable, 0);
    const auto tag = field.Scalar<std::uint8_t>(arrow::field::kTypeType, 0);
    if (!name) {
      return std::unexpected(name.error());
    }
    if (!nullable) {
      return std::unexpected(nullable.error());
    }
    if (!tag) {
      return std::unexpected(tag.error());
    }
    const auto type = field.Child(arrow::field::kType, "a type");
    if (!type) {
      // The child's own error does not say which column is meant, so the name is added here.
      return Wrap("field \"" + std::string(*name) + "\"", type.error());
    }
    auto empty = EmptyField(std::string(*name), *tag, *type, *nullable != 0);
    if (!empty) {
      return std::unexpected(empty.error());
    }
    auto fieldMetadata = ReadMetadata(field, arrow::field::kCustomMetadata);
    if (!fieldMetadata) {
      return std::unexpected(fieldMetadata.error());
    }

    // Both lists grow together, after everything that can fail for this field, so the same index
    // describes the same column in each. A field without metadata still gets an empty entry.
    schema.decoded.frame.fields.push_back(*std::move(empty));
    schema.decoded.fieldMetadata.push_back(*std::move(fieldMetadata));
  }
  return schema;
}

// Reads the buffers of one record batch body into the frame's fields.
class BatchReader {
 public:
  // The row count must already be known not to be negative, because the cast would turn -1 into a
  // huge count. `body` is only viewed and has to outlive the reader.
  BatchReader(std::string_view body, std::int64_t rows, std::vector<arrow::FieldNode> nodes,
              std::vector<arrow::BufferRef> buffers)
      : body_(body),
        rows_(static_cast<std::size_t>(rows)),
        nodes_(std::move(nodes)),
        buffers_(std::move(buffers)) {}

  // Expects one node per field, in schema order, since the types read have no child columns;
  // surplus nodes are ignored. If a later field fails, earlier ones have already grown by this
  // batch, so the columns differ in length and the frame must be dropped.
  Result<void> Append(std::vector<Field>& fields) {
    if (nodes_.size() < fields.size()) {
      return Fail("record batch has fewer field nodes than the schema has fields");
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const arrow::FieldNode& node = nodes_[i];
      // Every column of a batch must have the batch's row count, or the frame's columns would end
      // up with different lengths.
      if (node.length != static_cast<std::int64_t>(rows_)) {
        return Fail("field \"" + fields[i].name + "\": node length differs from the record batch length");
      }
      auto appended =
          std::visit([this, &node](auto& values) { return Read(values, node.nullCount); }, fields[i].values);
      if (!appended) {
        return Wrap("field \"" + fields[i].name + "\"", appended.error());
      }
    }
    return {};
  }

 private:
  // Which rows hold a value: a nullable field's validity bitmap, which may be left out when
  // the field has no nulls.
  class Validity {
   public:
    // Bits are numbered from the lowest in each byte: row 10 is bit 2 of byte 1. An empty view
    // answers true for any row.
    bool operator()(std::size_t row) const {
      return bits_.empty() || ((static_cast<unsigned char>(bits_[row / 8]) >> (row % 8)) & 1U) != 0;
    }

    static Result<Validity> Of(std::string_view buffer, std::int64_t nullCount, std::size_t rows) {
      if (nullCount < 0 || static_cast<std::uint64_t>(nullCount) > rows) {
        return Fail("null count " + std::to_string(nullCount) + " out of range");
      }
      // The bitmap may be missing or too short when nothing is null, so it is not looked at and
      // every row counts as valid.
      if (nullCount == 0) {
        return Validity({});
      }
      if (buffer.size() < arrow::BitmapBytes(rows)) {
        return Fail("validity bitmap too short");
      }
      // Counts the cleared bits and insists on the stated number. The null count here is above 0,
      // so there is at least one row and the buffer kept cannot be taken for the empty view that
      // means no nulls.
      const Validity validity(buffer);
      std::size_t nulls = 0;
      for (std::size_t row = 0; row < rows; ++row) nulls += validity(row) ? 0 : 1;
      if (nulls != static_cast<std::size_t>(nullCount)) {
        return Fail("null count " + std::to_string(nullCount) + " differs from the validity bitmap's " +
                    std::to_string(nulls));
      }
      return validity;
    }

   private:
    explicit Validity(std::string_view bits) : bits_(bits) {}
    std::string_view bits_;  // empty: every row holds a value
  };

  // The next buffer of the body.
  Result<std::string_view> Next() {
    // Each call moves on by one buffer and there is no way back, so every field must take exactly
    // the buffers its type has, even those it does not use. One call too many or too few would
    // give all later fields the wrong data.
    if (next_ >= buffers_.size()) {
      return Fail("record batch lists too few buffers");
    }
    const arrow::BufferRef& buffer = buffers_[next_++];
    // The length is compared with what remains after the offset, as adding the two could overflow.
    // In a body of 100 bytes, offset 96 leaves 4, so a length of 8 is refused, while an empty
    // buffer at offset 100 is allowed.
    if (buffer.offset < 0 || buffer.length < 0 || static_cast<std::uint64_t>(buffer.offset) > body_.size() ||
        static_cast<std::uint64_t>(buffer.length) >
            body_.size() - static_cast<std::uint64_t>(buffer.offset)) {
      return Fail("buffer lies outside the record batch body");
    }
    return body_.substr(static_cast<std::size_t>(buffer.offset), static_cast<std::size_t>(buffer.length));
  }

  // Checks the field's value buffers and calls `use` with a reader of its values by row.
  template <class Plain, class Use>
  Result<void> WithPlainValues(const Use& use) {
    if constexpr (std::same_as<Plain, std::string>) {
      auto offsets = Next();
      // Both buffers are taken before either is examined. If the first is missing, its error is
      // passed on, so one check covers both.
      auto data = offsets ? Next() : offsets;
      if (!data) {
        return std::unexpected(data.error());
      }
      // A batch without rows may leave the offsets buffer empty, without even its single closing
      // offset. Both buffers are already consumed, so the next field still starts at its own.
      // `use` is not called, as there is nothing to append.
      if (rows_ == 0) {
        return {};
      }
      // Text i runs from offset i to offset i + 1, so 3 rows need 4 offsets, 16 bytes. Dividing
      // the size avoids a product that a huge row count could overflow.
      if (offsets->size() / sizeof(std::int32_t) < rows_ + 1) {
        return Fail("offsets buffer too short");
      }
      // Every slot's offsets are checked, a null's too, before any text is read.
      for (std::size_t row = 0; row < rows_; ++row) {
        // Offsets 0, 3, 3, 8 give texts of 3, 0 and 5 bytes. Equal neighbours are an empty text; a
        // falling pair, or an end beyond the data, is refused.
        const auto start = Load<std::int32_t>(offsets->data() + (row * sizeof(std::int32_t)));
        const auto end = Load<std::int32_t>(offsets->data() + ((row + 1) * sizeof(std::int32_t)));
        if (start < 0 || end < start || static_cast<std::size_t>(end) > data->size()) {
          return Fail("text offsets out of order or beyond the data buffer");
        }
      }
      // Relies on the loop above for its bounds and checks nothing again. It holds views of the
      // two buffers, and each call returns a text of its own.
      use([offsets = *offsets, data = *data](std::size_t row) {
        const auto start = Load<std::int32_t>(offsets.data() + (row * sizeof(std::int32_t)));
        const auto end = Load<std::int32_t>(offsets.data() + ((row + 1) * sizeof(std::int32_t)));
        return std::string(
            data.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
      });
      return {};
    } else if constexpr (std::same_as<Plain, bool>) {
      auto bits = Next();
      if (!bits) {
        return std::unexpected(bits.error());
      }
      // Booleans are packed one bit per row, in the same bit order as the validity bitmap.
      if (bits->size() < arrow::BitmapBytes(rows_)) {
        return Fail("values buffer too short");
      }
      use([bits = *bits](std::size_t row) {
        return ((static_cast<unsigned char>(bits[row / 8]) >> (row % 8)) & 1U) != 0;
      });
      return {};
    } else {
      auto values = Next();
      if (!values) {
        return std::unexpected(values.error());
      }
      // The types that reach this branch are all 8 bytes wide, so one size serves for each. The
      // division rounds down: 20 bytes hold 2 values, and a third row is refused.
      if (values->size() / sizeof(std::int64_t) < rows_) {
        return Fail("values buffer too short");
      }
      use([values = *values](std::size_t row) {
        const char* at = values.data() + (row * sizeof(std::int64_t));
        if constexpr (std::same_as<Plain, Time>) {
          return Time(std::chrono::nanoseconds(Load<std::int64_t>(at)));
        } else {
          return Load<Plain>(at);
        }
      });
      return {};
    }
  }

  // A field that is not nullable is read whatever its node's null count and validity bitmap
  // say, as Grafana reads it.
  template <class T>
  Result<void> Read(std::vector<T>& cells, std::int64_t nullCount) {
    // The validity buffer is taken for fields that are not nullable as well, because it is listed
    // for them too; leaving it would make the next call return it as the values.
    const auto validityBuffer = Next();
    if (!validityBuffer) {
      return std::unexpected(validityBuffer.error());
    }
    // Filled only for nullable fields. It is an optional because Validity can be made only through
    // its checks.
    std::optional<Validity> validity;
    if constexpr (kNullable<T>) {
      auto checked = Validity::Of(*validityBuffer, nullCount, rows_);
      if (!checked) {
        return std::unexpected(checked.error());
      }
      validity = *checked;
    }
    // Called once the buffers are known to hold every row, so the reservation is bounded.
    return WithPlainValues<PlainOf<T>>([&](const auto& value) {
      // Rows are added after those of earlier batches, so a column grows from one batch to the
      // next.
      cells.reserve(cells.size() + rows_);
      for (std::size_t row = 0; row < rows_; ++row) {
        if constexpr (kNullable<T>) {
          // For a null row the value is not read at all, so whatever its slot holds does not
          // matter.
          cells.push_back((*validity)(row) ? T(value(row)) : std::nullopt);
        } else {
          cells.push_back(value(row));
        }
      }
    });
  }

  std::string_view body_;
  std::size_t rows_;
  std::vector<arrow::FieldNode> nodes_;
  std::vector<arrow::BufferRef> buffers_;
  // Runs across all fields of the batch and is never reset, so a reader serves for one Append.
  std::size_t next_ = 0;
};

// Takes one block from the footer and checks it against the file, then against the message it
// points to, and reads the columns only when both agree. The rows go into the fields that the
// schema, or earlier batches, left in `decoded`.
Result<void> ReadRecordBatch(std::string_view file, const arrow::Block& block, DecodedArrow& decoded) {
  const std::uint64_t size = file.size();
  if (block.offset < 0 || block.metaDataLength < 0 || block.bodyLength < 0 || block.offset % 8 != 0 ||
      block.metaDataLength % 8 != 0 || block.bodyLength % 8 != 0) {
    return Fail("block offsets and lengths must be non-negative multiples of 8");
  }
  const auto offset = static_cast<std::uint64_t>(block.offset);
  const auto metadataLength = static_cast<std::uint64_t>(block.metaDataLength);
  const auto bodyLength = static_cast<std::uint64_t>(block.bodyLength);
  // The order matters: each subtraction is reached only once it is known not to wrap below zero.
  // In a file of 1000 bytes, offset 800 and metadata of 120 leave 80 for the body, so a body of 88
  // is refused. The lower bound on the metadata keeps the two prefix loads below inside the block.
  if (metadataLength < arrow::kMessagePrefix || offset > size || metadataLength > size - offset ||
      bodyLength > size - offset - metadataLength) {
    return Fail("block lies outside the file");
  }
  const char* message = file.data() + offset;
  // The prefix is a 4-byte marker and a 4-byte length, and that length leaves out the prefix
  // itself: for a block whose metadata takes 136 bytes it must say 128.
  if (Load<std::uint32_t>(message) != arrow::kContinuation ||
      Load<std::int32_t>(message + 4) != static_cast<std::int32_t>(metadataLength - arrow::kMessagePrefix)) {
    return Fail("message length does not match its block");
  }

  // The verifier and all views below point into this copy, so it is declared first and lives until
  // the function returns.
  const AlignedCopy metadata(
      file.substr(offset + arrow::kMessagePrefix, metadataLength - arrow::kMessagePrefix));
  auto verifier = VerifierFor(metadata);
  const auto root = TableView::Root(verifier, metadata, "Message");
  if (!root) {
    return std::unexpected(root.error());
  }
  const auto headerType = root->Scalar<std::uint8_t>(arrow::message::kHeaderType, 0);
  const auto messageBody = root->Scalar<std::int64_t>(arrow::message::kBodyLength, 0);
  if (!headerType) {
    return std::unexpected(headerType.error());
  }
  if (!messageBody) {
    return std::unexpected(messageBody.error());
  }
  // The header is a union, so its slots can be read as a record batch only after the type says
  // that it is one.
  if (*headerType != arrow::kHeaderRecordBatch) {
    return Fail("block message is not a record batch");
  }
  // The footer and the message both state the body's length, and a batch on which they disagree is
  // refused.
  if (*messageBody != block.bodyLength) {
    return Fail("message body length does not match its block");
  }
  const auto batch = root->Child(arrow::message::kHeader, "a header");
  if (!batch) {
    return std::unexpected(batch.error());
  }

  // The buffers of a compressed batch do not hold plain values, and the code below would take
  // their bytes for column data, so such a batch is refused before any are read.
  if (batch->Has(arrow::record_batch::kCompression)) {
    return Fail("compressed record batches are not read");
  }
  const auto rows = batch->Scalar<std::int64_t>(arrow::record_batch::kLength, 0);
  if (!rows) {
    return std::unexpected(rows.error());
  }
  // Has to come before the reader is built, which casts the count to an unsigned type.
  if (*rows < 0) {
    return Fail("negative record batch length");
  }
  auto nodes = batch->Structs<arrow::FieldNode>(arrow::record_batch::kNodes);
  if (!nodes) {
    return std::unexpected(nodes.error());
  }
  auto buffers = batch->Structs<arrow::BufferRef>(arrow::record_batch::kBuffers);
  if (!buffers) {
    return std::unexpected(buffers.error());
  }

  // The body follows the metadata directly, and the buffers' offsets count from its start, so the
  // reader gets just that slice of the file.
  BatchReader reader(file.substr(offset + metadataLength, bodyLength), *rows, *std::move(nodes),
                     *std::move(buffers));
  return reader.Append(decoded.frame.fields);
}

}  // namespace

// Works from the footer: the schema and the batch positions are taken from there, and the schema
// message that stands at the front of an Arrow file is not consulted.
Result<DecodedArrow> DecodeArrowFile(std::string_view file) {
  const std::size_t size = file.size();
  // The size is tested first, so that the footer length loaded next lies within the file. Two
  // magics of 6 bytes and a 4-byte length make 16 the least that passes.
  if (size < 2 * arrow::kMagic.size() + sizeof(std::int32_t) || !file.starts_with(arrow::kMagic) ||
      !file.ends_with(arrow::kMagic)) {
    return Fail("not an Arrow file: magic missing");
  }
  const auto footerLength = Load<std::int32_t>(file.data() + size - arrow::kFileSuffix);
  // The sign is tested before the casts, which would turn a negative length into a huge one. The
  // last test leaves room for both magics and the length itself: in a file of 200 bytes the footer
  // may take at most 200 - 12 - 4 = 184.
  if (footerLength <= 0 || static_cast<std::uint64_t>(footerLength) >= FLATBUFFERS_MAX_BUFFER_SIZE ||
      static_cast<std::size_t>(footerLength) + 2 * arrow::kMagic.size() + 4 > size) {
    return Fail("footer length out of range");
  }
  const std::size_t footerStart = size - arrow::kFileSuffix - static_cast<std::size_t>(footerLength);

  const AlignedCopy footerBytes(file.substr(footerStart, static_cast<std::size_t>(footerLength)));
  auto verifier = VerifierFor(footerBytes);
  const auto footer = TableView::Root(verifier, footerBytes, "Footer");
  if (!footer) {
    return std::unexpected(footer.error());
  }
  const auto schemaTable = footer->Child(arrow::footer::kSchema, "a schema");
  if (!schemaTable) {
    return std::unexpected(schemaTable.error());
  }
  auto schema = ReadSchema(*schemaTable);
  if (!schema) {
    return std::unexpected(schema.error());
  }
  // An absent list reads as empty, so a file without batches decodes to a frame whose fields have
  // no rows.
  const auto blocks = footer->Structs<arrow::Block>(arrow::footer::kRecordBatches);
  if (!blocks) {
    return std::unexpected(blocks.error());
  }

  DecodedArrow decoded = std::move(schema->decoded);
  // Blocks come in file order without overlap, as writers put them. Grafana's reader does
  // not insist, but a footer naming one batch many times would make a small file decode
  // into a huge frame.
  std::int64_t firstFree = arrow::kFilePrefix;
  for (const arrow::Block& block : *blocks) {
    const std::string context = "record batch " + std::to_string(decoded.recordBatches);
    // Gaps between blocks are allowed; only going back is refused. As firstFree never falls, each
    // byte of the file is decoded as part of at most one batch.
    if (block.offset < firstFree) {
      return Fail(context + ": block overlaps the file's start or an earlier block");
    }
    // Appends straight into `decoded`. After a failure its columns may differ in length, but it is
    // local and is dropped with the return.
    if (auto read = ReadRecordBatch(file, block, decoded); !read) {
      return Wrap(context, read.error());
    }
    firstFree = block.offset + block.metaDataLength + block.bodyLength;  // in the file, so no overflow
    // Counts only batches read in full, and so doubles as the index in the error context, where
    // the first batch is number 0.
    ++decoded.recordBatches;
  }
  return decoded;
}

// For callers that need only the frame: the schema's and fields' metadata and the batch count are
// dropped, apart from the name and refId already copied into the frame.
Result<Frame> DecodeArrow(std::string_view file) {
  auto decoded = DecodeArrowFile(file);
  if (!decoded) {
    return std::unexpected(decoded.error());
  }
  return std::move(decoded->frame);
}

}  // namespace arrow_reader
