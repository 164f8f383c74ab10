/*
 * Tests the Arrow file encoder for frames against a separate reader and against the bytes
 * themselves. Round trips encode a frame, decode it and compare both; the byte tests walk the
 * framing with WalkFile, which yields the offsets that the other checks build on. The rejection
 * tests use those offsets to overwrite one spot of a valid file and expect a particular error, and
 * the corruption test does so at each byte. Most helpers report through gtest expectations and
 * carry on, so a wrong layout shows up first in WalkFile and then again in the checks that use its
 * result. The last test covers the JSON of the frame's meta.
 */
#include "backend/frame.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tools/arrow-reader/arrow_reader.h"

namespace backend {
namespace {

using arrow_reader::ArrowMetadata;
using arrow_reader::DecodeArrow;
using arrow_reader::DecodeArrowFile;
using std::chrono::nanoseconds;
using testing::HasSubstr;

Time At(std::int64_t ns) { return Time(nanoseconds(ns)); }

// Copies the bytes out, because an offset such as the file size minus 10 need not be aligned for
// T. There is no bounds check, so the caller must keep at + sizeof(T) within the file. The value
// is read in the host's byte order, which matches the file's on a little-endian host.
template <class T>
T Load(const std::string& file, std::size_t at) {
  T value;
  std::memcpy(&value, file.data() + at, sizeof value);
  return value;
}

// Overwrites in place and leaves the size alone, so the offsets found earlier in the file stay
// right. The caller picks T explicitly where the width matters, since the type of the argument
// would otherwise decide how many bytes change.
template <class T>
void Store(std::string& file, std::size_t at, T value) {
  std::memcpy(file.data() + at, &value, sizeof value);
}

// Three rows of the three column types; its body layout is known byte for byte.
Frame SmallFrame() {
  // The texts hold 3 + 0 + 4 = 7 bytes, one short of a multiple of 8, so the padding shows; the
  // empty text in the middle gives two equal offsets.
  return {.name = "small",
          .refId = "A",
          .fields = {{.name = "time", .values = std::vector<Time>{At(1), At(2), At(3)}},
                     {.name = "count", .values = std::vector<std::int64_t>{10, -20, 30}},
                     {.name = "mode", .values = std::vector<std::string>{"pvp", "", "raid"}}}};
}

Frame ManyRows(std::size_t rows) {
  Frame frame{.name = "many", .refId = "B", .fields = {}};
  Field times = Field::Times("t");
  Field numbers = Field::Int64s("n");
  Field texts = Field::Strings("s");
  for (std::size_t i = 0; i < rows; ++i) {
    // The index picks the variant's alternative: 0 is Time, 1 is int64, 2 is text. Rows 0 to 4 lie
    // before the epoch and row 5 is 35 ns after it, so both signs occur.
    std::get<0>(times.values).push_back(At((static_cast<std::int64_t>(i) * 1'000'000'007) - 5'000'000'000));
    std::get<1>(numbers.values).push_back(static_cast<std::int64_t>(i * i) - 77);
    // Lengths cycle from 0 to 12, so rows 0, 13, 26 and so on are empty and the offsets take many
    // alignments.
    std::get<2>(texts.values).emplace_back(i % 13, static_cast<char>('a' + (i % 26)));
  }
  frame.fields = {std::move(times), std::move(numbers), std::move(texts)};
  return frame;
}

struct RoundTrip {
  std::string label;
  Frame frame;
};

// Every type, nullable and not, over `rows` rows; the nullable ones have nulls on the bitmap's
// byte boundaries (rows 0, 7, 8, 9, 63, 64 where present) and at places of their own.
Frame EveryType(std::size_t rows) {
  Frame frame{.name = "every type", .refId = "T", .fields = {}};
  std::vector<Time> times;
  std::vector<std::int64_t> numbers;
  std::vector<double> measures;
  std::vector<std::string> texts;
  std::vector<bool> flags;
  std::vector<std::optional<Time>> nullTimes;
  std::vector<std::optional<std::int64_t>> nullNumbers;
  std::vector<std::optional<double>> nullMeasures;
  std::vector<std::optional<std::string>> nullTexts;
  std::vector<std::optional<bool>> nullFlags;
  for (std::size_t row = 0; row < rows; ++row) {
    const auto i = static_cast<std::int64_t>(row);
    // Validity bits are packed eight to a byte, so these rows are the first and last bits of a
    // byte, or next to one. With one row, row 0 makes the whole time column null.
    const bool boundary = row == 0 || row == 7 || row == 8 || row == 9 || row == 63 || row == 64;
    times.push_back(At((i * 999'999'937) - 7));
    numbers.push_back((i * i) - 50);
    measures.push_back((static_cast<double>(i) / 7) - 3);
    texts.emplace_back(row % 5, static_cast<char>('a' + (row % 26)));
    flags.push_back(row % 3 == 0);
    // The nullable columns take their values from the plain ones through back(), so the plain
    // vectors must be pushed first in each pass. Otherwise back() would give the previous row's
    // value, and on row 0 would read an empty vector.
    nullTimes.push_back(boundary ? std::nullopt : std::optional(times.back()));
    nullNumbers.push_back(row % 2 == 1 ? std::nullopt : std::optional(numbers.back()));
    // Combines the boundary rows with every third row from 2 on, so this bitmap differs from those
    // of the other nullable columns and a mix-up between fields would show.
    nullMeasures.push_back(boundary || row % 3 == 2 ? std::nullopt : std::optional(measures.back()));
    // An empty text is a value, not a null.
    nullTexts.push_back(row % 4 == 1 ? std::nullopt : std::optional(texts.back()));
    // The type is spelled out because back() on a vector<bool> gives a proxy object; deduction
    // would make an optional of the proxy instead of a bool.
    nullFlags.push_back(boundary ? std::nullopt : std::optional<bool>(flags.back()));
  }
  frame.fields = {{.name = "time", .values = times},         {.name = "int64", .values = numbers},
                  {.name = "float64", .values = measures},   {.name = "string", .values = texts},
                  {.name = "bool", .values = flags},         {.name = "time?", .values = nullTimes},
                  {.name = "int64?", .values = nullNumbers}, {.name = "float64?", .values = nullMeasures},
                  {.name = "string?", .values = nullTexts},  {.name = "bool?", .values = nullFlags}};
  return frame;
}

std::size_t Nulls(const Field& field) {
  return std::visit(
      []<class T>(const std::vector<T>& values) -> std::size_t {
        if constexpr (kNullable<T>) {
          return static_cast<std::size_t>(std::ranges::count(values, std::optional<PlainOf<T>>()));
        } else {
          return 0;
        }
      },
      field.values);
}

// The field's "tstype" as Grafana's SDK writes it.
std::string TsType(const Field& field) {
  // PlainOf strips the optional first, so a nullable field gets the same name as its plain twin.
  // Both int64 and float64 fall through to "number"; the difference between them is carried by the
  // column type alone.
  return std::visit(
      []<class T>(const std::vector<T>&) -> std::string {
        using Plain = PlainOf<T>;
        if constexpr (std::same_as<Plain, Time>) return "time";
        if constexpr (std::same_as<Plain, std::string>) return "string";
        if constexpr (std::same_as<Plain, bool>) return "boolean";
        return "number";
      },
      field.values);
}

// The row counts sit around the sizes where the bitmap changes: 7, 8 and 9 rows cross from one
// byte to two, and 64 and 65 cross from 8 bytes to 9, which pads to 16. The string with an
// embedded NUL passes its length, 8, because the literal would otherwise end at the NUL. A NaN
// can't be a case here, since ExpectSameFrame compares with == and NaN is unequal to itself.
std::vector<RoundTrip> RoundTrips() {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return {
      {.label = "no fields", .frame = {.name = "", .refId = "", .fields = {}}},
      {.label = "fields without rows",
       .frame = {.name = "response",
                 .refId = "A",
                 .fields = {Field::Times("Time"), Field::Int64s("PGCR ID"), Field::Strings("Activity")}}},
      {.label = "one row",
       .frame = {.name = "one",
                 .refId = "Q",
                 .fields = {{.name = "Time", .values = std::vector<Time>{At(1714817472123456789)}},
                            {.name = "n", .values = std::vector<std::int64_t>{42}},
                            {.name = "s", .values = std::vector<std::string>{"x"}}}}},
      {.label = "only empty strings",
       .frame = {.name = "e",
                 .refId = "e",
                 .fields = {{.name = "s", .values = std::vector<std::string>(5)}}}},
      {.label = "extreme values and unicode",
       .frame = {.name = "Über \"frame\" 日本",
                 .refId = "ref\n😀",
                 .fields = {{.name = "Zeit ⏱",
                             .values = std::vector<Time>{At(kMin), At(0), At(kMax), At(-1)}},
                            {.name = "n", .values = std::vector<std::int64_t>{kMin, -1, 0, kMax}},
                            {.name = "n",
                             .values = std::vector<std::int64_t>{1, 2, 3, 4}},  // names need not be unique
                            {.name = "",
                             .values = std::vector<std::string>{"é", "", "Gambit – Prime",
                                                                std::string("nul\0byte", 8)}}}}},
      {.label = "many rows", .frame = ManyRows(2000)},
      {.label = "every type, no rows", .frame = EveryType(0)},
      {.label = "every type, 1 row", .frame = EveryType(1)},
      {.label = "every type, 7 rows", .frame = EveryType(7)},
      {.label = "every type, 8 rows", .frame = EveryType(8)},
      {.label = "every type, 9 rows", .frame = EveryType(9)},
      {.label = "every type, 64 rows", .frame = EveryType(64)},
      {.label = "every type, 65 rows", .frame = EveryType(65)},
      {.label = "every type, 1000 rows", .frame = EveryType(1000)},
      {.label = "only nulls",
       .frame = {.name = "z",
                 .refId = "z",
                 .fields = {{.name = "t", .values = std::vector<std::optional<Time>>(9)},
                            {.name = "s", .values = std::vector<std::optional<std::string>>(9)},
                            {.name = "b", .values = std::vector<std::optional<bool>>(9)}}}},
      {.label = "nullable without nulls",
       .frame = {.name = "v",
                 .refId = "v",
                 .fields = {{.name = "f", .values = std::vector<std::optional<double>>{1.5, -2.0, 0.0}}}}},
      {.label = "float64 beyond the usual",
       .frame = {.name = "f",
                 .refId = "f",
                 .fields = {{.name = "f",
                             .values = std::vector<double>{-0.0, std::numeric_limits<double>::infinity(),
                                                           std::numeric_limits<double>::denorm_min(),
                                                           std::numeric_limits<double>::max()}}}}},
  };
}

void ExpectSameFrame(const Frame& actual, const Frame& expected, const std::string& label) {
  EXPECT_EQ(actual.name, expected.name) << label;
  EXPECT_EQ(actual.refId, expected.refId) << label;
  // An ASSERT in a helper returns from the helper only, so the calling test goes on. It is needed
  // here because the loop indexes both field lists by the expected count.
  ASSERT_EQ(actual.fields.size(), expected.fields.size()) << label;
  for (std::size_t i = 0; i < expected.fields.size(); ++i) {
    EXPECT_EQ(actual.fields[i].name, expected.fields[i].name) << label;
    // The variant index is the column type. It is checked apart from the values so that a type
    // that changed, say nullable to plain, can be told from a wrong cell.
    EXPECT_EQ(actual.fields[i].values.index(), expected.fields[i].values.index()) << label;
    EXPECT_TRUE(actual.fields[i].values == expected.fields[i].values) << label << ", field " << i;
  }
}

TEST(FrameArrow, RoundTripsThroughTheReader) {
  for (const auto& [label, frame] : RoundTrips()) {
    const auto file = EncodeArrow(frame);
    ASSERT_TRUE(file) << label << ": " << file.error().message;
    const auto decoded = DecodeArrowFile(*file);
    ASSERT_TRUE(decoded) << label << ": " << decoded.error().message;
    ExpectSameFrame(decoded->frame, frame, label);
    // A frame without rows is written as a schema with no batch, so the reader must rebuild its
    // empty, typed fields from the schema alone.
    EXPECT_EQ(decoded->recordBatches, *frame.Rows() > 0 ? 1U : 0U) << label;
    // The whole metadata is compared, so both keys must be there even when their values are empty,
    // as in the "no fields" case, and no other key may be.
    EXPECT_EQ(decoded->schemaMetadata, (ArrowMetadata{{"name", frame.name}, {"refId", frame.refId}}))
        << label;
    ASSERT_EQ(decoded->fieldMetadata.size(), frame.fields.size()) << label;
    for (std::size_t i = 0; i < frame.fields.size(); ++i) {
      // These frames set no labels and no config, so tstype must be the sole entry; an empty
      // labels or config object would fail here.
      EXPECT_EQ(decoded->fieldMetadata[i], (ArrowMetadata{{"tstype", TsType(frame.fields[i])}})) << label;
    }
  }
}

TEST(FrameArrow, LabelsAndConfigAreFieldMetadata) {
  // The first field lists "mode" before "character", so the sorted output differs from the order
  // written here. Its label value holds quotes, which must be escaped once within the metadata's
  // JSON.
  const Frame frame{
      .name = "statistics",
      .refId = "A",
      .fields = {
          {.name = "K/D",
           .values = std::vector<std::optional<double>>{1.5},
           .config = {.unit = "", .decimals = 2},
           .labels = {{"mode", "Strikes \"Nightfall\""}, {"character", "Titan"}}},
          {.name = "Games", .values = std::vector<std::int64_t>{3}, .config = {}, .labels = {{"a", ""}}}}};
  const auto file = EncodeArrow(frame);
  ASSERT_TRUE(file);
  const auto decoded = DecodeArrowFile(*file);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Keys sorted, as Grafana's SDK writes them.
  EXPECT_EQ(decoded->fieldMetadata[0],
            (ArrowMetadata{{"tstype", "number"},
                           {"labels", R"({"character":"Titan","mode":"Strikes \"Nightfall\""})"},
                           {"config", R"({"decimals":2})"}}));
  // An empty label value is still written, while the empty config adds no entry.
  EXPECT_EQ(decoded->fieldMetadata[1], (ArrowMetadata{{"tstype", "number"}, {"labels", R"({"a":""})"}}));
}

TEST(FrameArrow, FieldsOfUnequalLengthAreAnError) {
  const Frame frame{.name = "bad",
                    .refId = "A",
                    .fields = {{.name = "a", .values = std::vector<std::int64_t>{1, 2}},
                               {.name = "b", .values = std::vector<std::string>{"x"}}}};
  // The first field has 2 rows and the second 1, so there is no single row count to return. The
  // error names the field that disagrees.
  const auto rows = frame.Rows();
  ASSERT_FALSE(rows);
  EXPECT_THAT(rows.error().message, HasSubstr("\"b\" has 1"));
  const auto file = EncodeArrow(frame);
  ASSERT_FALSE(file);
  // The encoder must report the same message as Rows, so a caller sees one wording whichever of
  // the two it calls first.
  EXPECT_EQ(file.error().message, rows.error().message);
}

// The file's framing walked by hand: every part where the format puts it, 8-aligned.
struct Layout {
  std::size_t schemaLength;  // the schema message's metadata length word
  // Offset of the message's continuation marker, not of its metadata.
  std::size_t batchAt = 0;   // 0 when the file has no record batch
  // As read from the length word, so without the 8 bytes of marker and length before the metadata;
  // the footer's block counts those too.
  std::size_t batchLength = 0;
  std::size_t bodyAt = 0;
  // Offset of the 8-byte closing marker. With a batch it is also where the body ends, so
  // endOfStream - bodyAt is the padded body size.
  std::size_t endOfStream;
  std::size_t footerAt;
  // Read from the int32 that lies before the closing magic, 10 bytes from the end.
  std::size_t footerLength;
};

// Goes forward from the start to the body and backward from the end to the footer. The two walks
// do not meet here, so a caller that knows the body size compares endOfStream - bodyAt with it.
// The caller also says whether a batch exists; a wrong hasBatch makes the walk read other bytes as
// a message.
Layout WalkFile(const std::string& file, bool hasBatch) {
  Layout layout{};
  // The magic is 6 bytes, padded to 8 at the start but not at the end. The length is passed
  // because the literal contains NULs.
  EXPECT_EQ(file.substr(0, 8), std::string("ARROW1\0\0", 8));
  EXPECT_EQ(file.substr(file.size() - 6), "ARROW1");
  EXPECT_EQ(Load<std::uint32_t>(file, 8), 0xFFFFFFFFU);
  layout.schemaLength = Load<std::int32_t>(file, 12);
  EXPECT_EQ(layout.schemaLength % 8, 0U);
  // 8 bytes of padded magic, 4 of continuation marker and 4 of length come before the schema's
  // metadata.
  std::size_t next = 16 + layout.schemaLength;
  if (hasBatch) {
    layout.batchAt = next;
    EXPECT_EQ(Load<std::uint32_t>(file, next), 0xFFFFFFFFU);
    layout.batchLength = Load<std::int32_t>(file, next + 4);
    EXPECT_EQ(layout.batchLength % 8, 0U);
    layout.bodyAt = next + 8 + layout.batchLength;
  }
  layout.footerLength = Load<std::int32_t>(file, file.size() - 10);
  // The file's tail is a 4-byte length and the 6-byte magic, 10 bytes in all, and the footer ends
  // right before it.
  layout.footerAt = file.size() - 10 - layout.footerLength;
  layout.endOfStream = layout.footerAt - 8;
  EXPECT_EQ(layout.endOfStream % 8, 0U);
  // A continuation marker followed by a metadata length of zero ends the stream.
  EXPECT_EQ(file.substr(layout.endOfStream, 8), std::string("\xFF\xFF\xFF\xFF\0\0\0\0", 8));
  return layout;
}

TEST(FrameArrowBytes, SmallFrameHasTheDocumentedLayout) {
  const auto file = EncodeArrow(SmallFrame());
  ASSERT_TRUE(file);
  const Layout layout = WalkFile(*file, true);
  // The body: time values, count values, then the text offsets and data, each 8-aligned;
  // the three validity buffers are empty.
  const std::size_t body = layout.bodyAt;
  // 24 bytes of times, 24 of counts, 16 for four int32 offsets and 7 of text padded to 8 make 72.
  // The loads below rely on this size.
  ASSERT_EQ(layout.endOfStream - body, 72U);
  const std::vector<std::int64_t> counts = {10, -20, 30};
  for (std::size_t row = 0; row < 3; ++row) {
    EXPECT_EQ(Load<std::int64_t>(*file, body + (8 * row)), static_cast<std::int64_t>(row + 1));
    EXPECT_EQ(Load<std::int64_t>(*file, body + 24 + (8 * row)), counts[row]);
  }
  // Three texts need four offsets, each text running from one to the next: "pvp" is 0 to 3, the
  // empty text 3 to 3, "raid" 3 to 7.
  const std::vector<std::int32_t> offsets = {0, 3, 3, 7};
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    EXPECT_EQ(Load<std::int32_t>(*file, body + 48 + (4 * i)), offsets[i]);
  }
  EXPECT_EQ(file->substr(body + 64, 8), std::string("pvpraid\0", 8));

  // The footer's one block points at the record batch message.
  const std::string footer = file->substr(layout.footerAt, layout.footerLength);
  // Builds the block as the footer stores it: an int64 offset, an int32 metadata length, 4 bytes
  // of padding that stay zero, and an int64 body length, 24 bytes in all.
  std::string block(24, '\0');
  Store<std::int64_t>(block, 0, static_cast<std::int64_t>(layout.batchAt));
  // The block's metadata length includes the marker and length word, hence the 8 on top of the
  // length read from the message.
  Store<std::int32_t>(block, 8, static_cast<std::int32_t>(8 + layout.batchLength));
  Store<std::int64_t>(block, 16, 72);
  const auto blockAt = footer.find(block);
  ASSERT_NE(blockAt, std::string::npos);
  // The footer starts on a multiple of 8, as it follows the 8-aligned closing marker by 8 bytes,
  // so an offset within it has the same alignment as one in the file.
  EXPECT_EQ(blockAt % 8, 0U) << "vectors of structs start 8-aligned";
}

// The host's protocol notes' worked example: a nullable text field with a null between two
// values, beside two fields that are not nullable.
Frame NullableFrame() {
  return {.name = "small",
          .refId = "A",
          .fields = {{.name = "time", .values = std::vector<Time>{At(1), At(2), At(3)}},
                     {.name = "count", .values = std::vector<std::int64_t>{10, -20, 30}},
                     {.name = "mode",
                      .values = std::vector<std::optional<std::string>>{"pvp", std::nullopt, "raid"}}}};
}

// Where a run of int64 values lies inside the batch message of a file with one batch.
std::size_t FindInBatch(const std::string& file, const Layout& layout, std::vector<std::int64_t> words) {
  std::string bytes(words.size() * 8, '\0');
  std::memcpy(bytes.data(), words.data(), bytes.size());
  // The search starts at the batch message, so equal bytes in the schema can't match, and a hit at
  // or past the body fails the check below. That check also catches npos, the largest size_t.
  // Callers that only want to know that the run is there can ignore the result.
  const auto at = file.find(bytes, layout.batchAt);
  EXPECT_LT(at, layout.bodyAt);
  return at;
}

TEST(FrameArrowBytes, NullableFieldHasItsBitmapAndNullCount) {
  const auto file = EncodeArrow(NullableFrame());
  ASSERT_TRUE(file);
  const Layout layout = WalkFile(*file, true);
  const std::size_t body = layout.bodyAt;
  // The 72 bytes of the plain frame plus a one-byte bitmap padded to 8. In the bitmap the lowest
  // bit is row 0, so values in rows 0 and 2 give binary 101, or 5.
  ASSERT_EQ(layout.endOfStream - body, 80U);
  // The bitmap of rows 0 and 2, padded; then the offsets of an empty slot for the null.
  EXPECT_EQ(file->substr(body + 48, 8), std::string("\x05\0\0\0\0\0\0\0", 8));
  const std::vector<std::int32_t> offsets = {0, 3, 3, 7};
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // The bitmap takes bytes 48 to 55 of the body, so the offsets start at 56 here and not at 48.
    EXPECT_EQ(Load<std::int32_t>(*file, body + 56 + (4 * i)), offsets[i]);
  }
  EXPECT_EQ(file->substr(body + 72, 8), std::string("pvpraid\0", 8));
  // Nodes {3,0}, {3,0}, {3,1}; the buffers of "mode": validity {48,1}, offsets {56,16}, data {72,7}.
  FindInBatch(*file, layout, {3, 0, 3, 0, 3, 1});
  // The lengths are the unpadded sizes, while each next offset is padded: 48 + 8 = 56 and 56 + 16
  // = 72. FindInBatch itself fails the test when the run is not found.
  FindInBatch(*file, layout, {48, 1, 56, 16, 72, 7});
  // Without its null the field keeps its type and nullable flag, and leaves the bitmap out.
  Frame noNull = NullableFrame();
  // The empty text takes the null's place, so the offsets and the text data stay the same and only
  // the bitmap can go.
  noNull.fields[2].values = std::vector<std::optional<std::string>>{"pvp", "", "raid"};
  const auto withoutNull = EncodeArrow(noNull);
  ASSERT_TRUE(withoutNull);
  const Layout plain = WalkFile(*withoutNull, true);
  EXPECT_EQ(plain.endOfStream - plain.bodyAt, 72U);
  // With no null the validity buffer has length 0 and takes no room, so the text offsets begin at
  // the same 48, and the data follows at 64.
  FindInBatch(*withoutNull, plain, {48, 0, 48, 16, 64, 7});
  const auto decoded = DecodeArrow(*withoutNull);
  ASSERT_TRUE(decoded) << decoded.error().message;
  // Neither the null count nor a bitmap marks the field now, so the reader can only have learnt
  // this from the schema.
  EXPECT_TRUE(decoded->fields[2].Nullable());
}

TEST(FrameArrowBytes, FieldsThatAreNotNullableEncodeAsBefore) {
  // A field of optional values without nulls differs from its plain twin only in the
  // schema's nullable flag: the bodies are the same bytes.
  Frame plain = SmallFrame();
  Frame nullable = SmallFrame();
  nullable.fields[1].values = std::vector<std::optional<std::int64_t>>{10, -20, 30};
  const auto a = EncodeArrow(plain);
  const auto b = EncodeArrow(nullable);
  ASSERT_TRUE(a && b);
  const Layout la = WalkFile(*a, true);
  const Layout lb = WalkFile(*b, true);
  // Each body is cut out with its own layout, because the schema messages before them may differ
  // in length.
  EXPECT_EQ(a->substr(la.bodyAt, la.endOfStream - la.bodyAt),
            b->substr(lb.bodyAt, lb.endOfStream - lb.bodyAt));
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(DecodeArrow(*a)->fields[1].Nullable());
}

TEST(FrameArrowReader, RejectsNullsThatDisagree) {
  const auto valid = EncodeArrow(NullableFrame());
  ASSERT_TRUE(valid);
  const Layout layout = WalkFile(*valid, true);
  // The run is three nodes of two int64 words, length and null count. The sixth word, 5 * 8 = 40
  // bytes in, is the null count of "mode".
  const std::size_t node = FindInBatch(*valid, layout, {3, 0, 3, 0, 3, 1}) + 40;
  // Points at the offset word of the validity buffer's entry; its length word is 8 bytes further
  // on.
  const std::size_t validity = FindInBatch(*valid, layout, {48, 1, 56, 16, 72, 7});
  struct Case {
    std::string label;
    std::function<void(std::string&)> breakIt;
    std::string error;
  };
  // Each case makes one thing disagree while the rest stays as encoded. The node says 1 null of 3
  // rows: bitmap 0x07 marks all three rows as values, so it counts 0 nulls, and 0x04 marks only
  // row 2, so it counts 2. A count of 4 or -1 falls outside 0 to 3 rows, and a bitmap length of 0
  // leaves nothing to read the announced null from.
  const std::vector<Case> cases = {
      {.label = "bitmap says no null",
       .breakIt = [&layout](std::string& f) { f[layout.bodyAt + 48] = 0x07; },
       .error = "differs from the validity bitmap's 0"},
      {.label = "bitmap says two nulls",
       .breakIt = [&layout](std::string& f) { f[layout.bodyAt + 48] = 0x04; },
       .error = "differs from the validity bitmap's 2"},
      {.label = "more nulls than rows",
       .breakIt = [node](std::string& f) { Store<std::int64_t>(f, node, 4); },
       .error = "null count 4 out of range"},
      {.label = "negative null count",
       .breakIt = [node](std::string& f) { Store<std::int64_t>(f, node, -1); },
       .error = "null count -1 out of range"},
      {.label = "nulls without a bitmap",
       .breakIt = [validity](std::string& f) { Store<std::int64_t>(f, validity + 8, 0); },
       .error = "validity bitmap too short"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy, so the changes don't add up.
    std::string file = *valid;
    c.breakIt(file);
    const auto decoded = DecodeArrow(file);
    // Must be an ASSERT: the next line reads error(), which a successful result doesn't have.
    ASSERT_FALSE(decoded) << c.label;
    EXPECT_THAT(decoded.error().message, HasSubstr(c.error)) << c.label;
  }
  // A field that is not nullable is read as its values say, whatever its null count.
  std::string file = *EncodeArrow(SmallFrame());
  // This file needs a walk of its own, as it has no bitmap and its offsets differ from those of
  // the nullable frame.
  const Layout small = WalkFile(file, true);
  // The second word of the run, 8 bytes in, is the null count of the first node, "time". It claims
  // 2 nulls for a field whose schema allows none, and the decode below must still succeed.
  Store<std::int64_t>(file, FindInBatch(file, small, {3, 0, 3, 0, 3, 0}) + 8, 2);
  const auto decoded = DecodeArrow(file);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(decoded->fields[1].values),
            (std::vector<std::int64_t>{10, -20, 30}));
}

TEST(FrameArrowBytes, FrameWithoutRowsHasNoRecordBatch) {
  const Frame frame{.name = "n", .refId = "A", .fields = {Field::Times("t"), Field::Strings("s")}};
  const auto file = EncodeArrow(frame);
  ASSERT_TRUE(file);
  const Layout layout = WalkFile(*file, false);
  // The closing marker comes straight after the schema message when there is no batch.
  EXPECT_EQ(layout.endOfStream, 16 + layout.schemaLength);
  // Adds up all the parts, 8 bytes of closing marker and 10 of tail included, so any stray byte
  // between them would fail.
  EXPECT_EQ(file->size(), 16 + layout.schemaLength + 8 + layout.footerLength + 10);
}

// Locates the footer's block for the record batch of a file with exactly one.
std::size_t BlockPosition(const std::string& file) {
  // Builds the same 24-byte block as the layout test, but takes the body length from the walk, so
  // it serves frames of any size.
  const Layout layout = WalkFile(file, true);
  std::string block(24, '\0');
  Store<std::int64_t>(block, 0, static_cast<std::int64_t>(layout.batchAt));
  Store<std::int32_t>(block, 8, static_cast<std::int32_t>(8 + layout.batchLength));
  Store<std::int64_t>(block, 16, static_cast<std::int64_t>(layout.endOfStream - layout.bodyAt));
  const auto at = file.find(block, layout.footerAt);
  // An EXPECT, because a gtest ASSERT can't be used in a function that returns a value.
  EXPECT_NE(at, std::string::npos);
  return at;
}

TEST(FrameArrowReader, RejectsBrokenFraming) {
  const auto valid = EncodeArrow(SmallFrame());
  ASSERT_TRUE(valid);
  const Layout layout = WalkFile(*valid, true);
  const std::size_t block = BlockPosition(*valid);
  // Past the 24 bytes of times and 24 of counts; the plain text field has no bitmap in between.
  // The four offsets there are 0, 3, 3, 7.
  const std::size_t textOffsets = layout.bodyAt + 48;
  struct Case {
    std::string label;
    std::function<void(std::string&)> breakIt;
    std::string error;
  };
  // Each change is chosen to pass the checks it isn't about. The differing body length is 64, a
  // multiple of 8 like the true 72, so alignment can't be what rejects it. The text cases change
  // one of the offsets 0, 3, 3, 7: the third to 1, which is below the second; the last to 9, past
  // the 7 bytes of data; the first to -1.
  const std::vector<Case> cases = {
      {.label = "trailing magic", .breakIt = [](std::string& f) { f.back() = 'X'; }, .error = "magic"},
      {.label = "leading magic", .breakIt = [](std::string& f) { f[0] = 'X'; }, .error = "magic"},
      {.label = "footer length zero",
       .breakIt = [](std::string& f) { Store<std::int32_t>(f, f.size() - 10, 0); },
       .error = "footer length"},
      {.label = "footer length negative",
       .breakIt = [](std::string& f) { Store<std::int32_t>(f, f.size() - 10, -8); },
       .error = "footer length"},
      {.label = "footer longer than the file",
       .breakIt =
           [](std::string& f) { Store<std::int32_t>(f, f.size() - 10, static_cast<std::int32_t>(f.size())); },
       .error = "footer length"},
      {.label = "block offset not 8-aligned",
       .breakIt =
           [block](std::string& f) { Store<std::int64_t>(f, block, Load<std::int64_t>(f, block) + 4); },
       .error = "multiples of 8"},
      {.label = "block on the schema message",
       .breakIt =
           [block, &layout](std::string& f) {
             // The schema message starts at 8, after the padded magic. Offset, metadata length and
             // an empty body all describe it correctly, so only its type is left to reject.
             Store<std::int64_t>(f, block, 8);
             Store<std::int32_t>(f, block + 8, static_cast<std::int32_t>(8 + layout.schemaLength));
             Store<std::int64_t>(f, block + 16, 0);
           },
       .error = "block message is not a record batch"},
      {.label = "block over the file's start",
       .breakIt = [block](std::string& f) { Store<std::int64_t>(f, block, 0); },
       .error = "overlaps"},
      {.label = "block beyond the file",
       .breakIt =
           [block](std::string& f) {
             // Rounds the size down to a multiple of 8, so the offset passes the alignment check
             // and fails for lying outside.
             Store<std::int64_t>(f, block, static_cast<std::int64_t>(f.size() / 8 * 8));
           },
       .error = "outside"},
      {.label = "body length of block and message differ",
       .breakIt = [block](std::string& f) { Store<std::int64_t>(f, block + 16, 64); },
       .error = "body length"},
      {.label = "metadata length word",
       .breakIt = [&layout](std::string& f) { Store<std::int32_t>(f, layout.batchAt + 4, 8); },
       .error = "message length"},
      {.label = "continuation marker",
       .breakIt = [&layout](std::string& f) { Store<std::uint32_t>(f, layout.batchAt, 0); },
       .error = "message length"},
      {.label = "text offsets decrease",
       .breakIt = [textOffsets](std::string& f) { Store<std::int32_t>(f, textOffsets + 8, 1); },
       .error = "text offsets"},
      {.label = "text beyond its data",
       .breakIt = [textOffsets](std::string& f) { Store<std::int32_t>(f, textOffsets + 12, 9); },
       .error = "text offsets"},
      {.label = "text offsets start negative",
       .breakIt = [textOffsets](std::string& f) { Store<std::int32_t>(f, textOffsets, -1); },
       .error = "text offsets"},
  };
  for (const auto& c : cases) {
    std::string file = *valid;
    c.breakIt(file);
    const auto decoded = DecodeArrow(file);
    ASSERT_FALSE(decoded) << c.label;
    EXPECT_THAT(decoded.error().message, HasSubstr(c.error)) << c.label;
  }
}

// Truncations and single-byte changes anywhere must give a frame or an error, never a read
// out of bounds (the sanitizers watch this test).
class FrameArrowCorruption : public testing::TestWithParam<Frame (*)()> {};

// The parameter is a function that builds the frame, hence the second pair of parentheses.
TEST_P(FrameArrowCorruption, SurvivesTruncationAndCorruptionEverywhere) {
  const auto valid = EncodeArrow(GetParam()());
  ASSERT_TRUE(valid);
  // Stops one short of the full size, as the whole file is valid. Each shorter prefix has lost at
  // least the last byte of the closing magic and must be rejected.
  for (std::size_t length = 0; length < valid->size(); ++length) {
    // Copied so that the sanitizers see the exact end of the input.
    const std::vector<char> prefix(valid->begin(), valid->begin() + static_cast<std::ptrdiff_t>(length));
    // At length 0 the view is empty and its data pointer may be null, so the reader must check the
    // size before it reads.
    EXPECT_FALSE(DecodeArrow(std::string_view(prefix.data(), prefix.size()))) << length;
  }
  std::size_t rejected = 0;
  for (std::size_t at = 0; at < valid->size(); ++at) {
    // For a single byte these are zero, one, the largest signed value, the sign bit alone and all
    // bits set, which turn lengths and offsets into small, huge or negative ones.
    for (const unsigned char value : {0x00, 0x01, 0x7F, 0x80, 0xFF}) {
      std::string file = *valid;
      // Skips a value the byte already has, since the file would be unchanged. The cast matters
      // where char is signed: 0x80 would otherwise compare as -128.
      if (static_cast<unsigned char>(file[at]) == value) {
        continue;
      }
      file[at] = static_cast<char>(value);
      // Either outcome is allowed for a single change, because a byte inside a cell's value, say,
      // can change and still leave a well-formed file.
      if (!DecodeArrow(file)) {
        ++rejected;
      }
    }
  }
  // Guards against a reader that accepts everything; how many changes are rejected is left open.
  EXPECT_GT(rejected, 0U);
}
INSTANTIATE_TEST_SUITE_P(Frames, FrameArrowCorruption, testing::Values(&SmallFrame, &NullableFrame),
                         [](const testing::TestParamInfo<Frame (*)()>& info) {
                           // Goes by position in the list above, so the names must follow its
                           // order. gtest needs unique names, so another frame there would need a
                           // name of its own here.
                           return std::string(info.index == 0 ? "Small" : "Nullable");
                         });

TEST(FrameArrowReader, FindsRecordBatchesThroughTheFooterOnly) {
  // Two frames of one schema and body size have interchangeable batch messages. Placing the
  // second frame's batch after the first's and pointing the footer's block at it must yield
  // the second frame's values: the reader follows the block, not the stream order.
  const Frame first{
      .name = "f", .refId = "A", .fields = {{.name = "n", .values = std::vector<std::int64_t>{1, 2}}}};
  // Name, refId, field and row count match the first frame, so the offsets walked in the first
  // file also hold in this one.
  const Frame second{
      .name = "f", .refId = "A", .fields = {{.name = "n", .values = std::vector<std::int64_t>{3, 4}}}};
  const auto a = EncodeArrow(first);
  const auto b = EncodeArrow(second);
  ASSERT_TRUE(a && b);
  const Layout layout = WalkFile(*a, true);
  // Metadata and body together, marker and length word included, as the block counts from the
  // marker.
  const std::string batchOfB = b->substr(layout.batchAt, layout.endOfStream - layout.batchAt);
  // The order is the first file up to its closing marker, then the second batch, then the marker,
  // footer and tail of the first. The footer's contents stay as they were and just move back by
  // the inserted length.
  std::string file = a->substr(0, layout.endOfStream) + batchOfB + a->substr(layout.endOfStream);
  // The block is located in the unchanged first file and shifted by the inserted bytes. Only its
  // offset is rewritten, to where the second batch now starts; both lengths still fit because the
  // two batches are the same size.
  Store<std::int64_t>(file, BlockPosition(*a) + batchOfB.size(),
                      static_cast<std::int64_t>(layout.endOfStream));
  const auto decoded = DecodeArrow(file);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(decoded->fields[0].values),
            (std::vector<std::int64_t>{3, 4}));
}

TEST(FrameMetaTest, NoticesAndThePreferredVisualisationAreWrittenAsGrafanaReadsThem) {
  FrameMeta meta;
  EXPECT_TRUE(meta.empty());
  meta.notices.push_back(
      {.severity = "warning", .text = "Members left out: \"Ré\"#0042 (history is private)"});
  EXPECT_FALSE(meta.empty());
  meta.preferredVisualisationType = "nodeGraph";
  // The version and the stats are written though they were not set, while the unset type has no
  // key. The second raw string needs the delimiter j because the notice's text contains a
  // parenthesis followed by a quote, which would end a plain one.
  EXPECT_EQ(
      meta.Json(),
      R"({"typeVersion":[0,0],"stats":[],"preferredVisualisationType":"nodeGraph",)"
      R"j("notices":[{"severity":"warning","text":"Members left out: \"Ré\"#0042 (history is private)"}]})j");
  // Neither is written when not set.
  const FrameMeta typed{.type = "numeric-wide", .stats = {}, .preferredVisualisationType = {}, .notices = {}};
  EXPECT_EQ(typed.Json(), R"({"type":"numeric-wide","typeVersion":[0,0],"stats":[]})");
}

}  // namespace
}  // namespace backend
