// Writes data frames as Arrow files for an independent reader to check, each beside a JSON
// description of what it must find: <name>.arrow and <name>.json in the folder given.
// In the description every text is hex-encoded UTF-8, every 64-bit number a decimal string
// (a float64 by its bit pattern) and a null is null, so that it needs no escaping and loses
// no precision.

#include <array>
#include <bit>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/frame.h"

namespace {

using backend::Field;
using backend::Frame;
using backend::Time;

// Counted from the clock's epoch, so negative values are times before it.
Time At(std::int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

// The result carries its own quotes: "é" becomes "c3a9" in quotes, and an empty text a pair of
// quotes, which keeps it apart from null. The unsigned loop variable keeps the shift from giving a
// negative index for bytes above 127.
std::string Hex(const std::string& text) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : text) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 0xF]);
  }
  return '"' + hex + '"';
}

std::string Value(Time time) { return '"' + std::to_string(time.time_since_epoch().count()) + '"'; }
// Quoted because many JSON readers turn numbers into doubles, which would round 9007199254740993
// to 9007199254740992.
std::string Value(std::int64_t number) { return '"' + std::to_string(number) + '"'; }
// The bit pattern tells -0.0 from 0.0 and can carry infinities and NaN, which JSON numbers cannot.
// 1.0 is written as 4607182418800017408.
std::string Value(double number) { return '"' + std::to_string(std::bit_cast<std::uint64_t>(number)) + '"'; }
std::string Value(const std::string& text) { return Hex(text); }
std::string Value(bool flag) { return flag ? "true" : "false"; }
// The plain overloads have to be declared above this template: for built-in types such as double,
// argument-dependent lookup would not find later ones.
template <class T>
std::string Value(const std::optional<T>& cell) {
  return cell ? Value(*cell) : "null";
}

// The reader's type and the field's "tstype" metadata.
template <class T>
std::pair<std::string_view, std::string_view> Types() {
  using Plain = backend::PlainOf<T>;
  // A nullable type gives the same pair as its plain one; Describe reports nullability under a key
  // of its own. A new cell type needs a branch here and a Value overload.
  if constexpr (std::same_as<Plain, Time>) return {"time", "time"};
  if constexpr (std::same_as<Plain, std::int64_t>) return {"int64", "number"};
  if constexpr (std::same_as<Plain, double>) return {"float64", "number"};
  if constexpr (std::same_as<Plain, std::string>) return {"string", "string"};
  if constexpr (std::same_as<Plain, bool>) return {"bool", "boolean"};
}

// A config with nothing set is described as a bare null, not as an empty object.
std::string Config(const backend::FieldConfig& config) {
  if (config.Empty()) return "null";
  std::string json = "{";
  // A length above 1 means that the unit already follows the brace, so a comma is due. Unit "s"
  // with decimals 0 gives {"unit":"73","decimals":0}; without a unit it is {"decimals":0}.
  if (!config.unit.empty()) json += "\"unit\":" + Hex(config.unit);
  if (config.decimals)
    json += std::string(json.size() > 1 ? "," : "") + "\"decimals\":" + std::to_string(*config.decimals);
  return json + "}";
}

// The "batches" entry tells the reader how many record batches to expect: none for a frame without
// rows, such as nullable_rows_0, and one for any other, however many rows it has.
std::string Describe(const Frame& frame) {
  std::string json = "{\"name\":" + Hex(frame.name) + ",\"refId\":" + Hex(frame.refId) +
                     ",\"batches\":" + std::to_string(*frame.Rows() > 0 ? 1 : 0) + ",\"fields\":[";
  for (std::size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& field = frame.fields[i];
    // The visit recovers the column's cell type T, from which the type names, the nullable flag
    // and the Value overload all follow at compile time.
    std::visit(
        [&]<class T>(const std::vector<T>& values) {
          const auto [type, tstype] = Types<T>();
          json += std::string(i > 0 ? "," : "") + "{\"name\":" + Hex(field.name) + R"(,"type":")" +
                  std::string(type) + R"(","tstype":")" + std::string(tstype) + R"(","nullable":)" +
                  (backend::kNullable<T> ? "true" : "false") + R"(,"config":)" + Config(field.config) +
                  R"(,"values":[)";
          for (std::size_t row = 0; row < values.size(); ++row) {
            // A std::vector<bool> may hand out a proxy instead of a bool; the cast makes it a real
            // T, so that the right overload is chosen.
            json += (row ? "," : "") + Value(static_cast<const T&>(values[row]));
          }
        },
        field.values);
    json += "]}";
  }
  return json + "]}\n";
}

// Shaped like the plugin's "response" frame, with both optional columns.
Frame ResponseFrame() {
  // The rows agree with themselves. The first ends 1799 s after its start, hence "29m 59s"; the
  // second starts 3600 s before `start` and ends 3000 s before it, which leaves the 600 s of "10m
  // 0s".
  const std::int64_t start = 1714817472000000000;  // 2024-05-04T10:11:12Z
  return {.name = "response",
          .refId = "A",
          .fields = {
              {.name = "Time",
               .values = std::vector<Time>{At(start), At(start - 3'600'000'000'000)},
               .config = {.unit = "dateTimeAsSystem"}},
              {.name = "End time",
               .values = std::vector<Time>{At(start + 1'799'000'000'000), At(start - 3'000'000'000'000)},
               .config = {.unit = "dateTimeAsSystem"}},
              {.name = "Activity duration",
               .values = std::vector<std::int64_t>{1799, 600},
               .config = {.unit = "s"}},
              {.name = "Time played", .values = std::vector<std::string>{"29m 59s", "10m 0s"}},
              {.name = "PGCR ID",
               .values = std::vector<std::int64_t>{14'812'345'678, 9'007'199'254'740'993}},  // beyond 2^53
              {.name = "Activity mode", .values = std::vector<std::string>{"Gambit", "Raid"}},
              {.name = "Activity", .values = std::vector<std::string>{"Gambit", "Last Wish: Level 55"}},
              {.name = "Director activity", .values = std::vector<std::string>{"Gambit", ""}},
              {.name = "Completed", .values = std::vector<std::string>{"Yes", "No"}},
              {.name = "Standing", .values = std::vector<std::string>{"Victory", ""}},
              {.name = "Character", .values = std::vector<std::string>{"Warlock", "Hunter"}},
          }};
}

// Float64 and bool fields that are not nullable, with the values a float64 can hold.
Frame NumbersAndFlags() {
  // Among the values, 1e-310 is subnormal, below the smallest normal double of about 2.2e-308, and
  // 1.0 / 3 has no exact decimal form. Both columns need the same length, so there are seven flags
  // for the seven numbers.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  return {
      .name = "statistics",
      .refId = "E",
      .fields = {{.name = "K/D",
                  .values = std::vector<double>{36.75, -0.0, 1e-310, kInf, -kInf,
                                                std::numeric_limits<double>::quiet_NaN(), 1.0 / 3},
                  .config = {.unit = "", .decimals = 2}},
                 {.name = "won", .values = std::vector<bool>{true, false, true, true, false, false, true}}}};
}

// Every nullable type over `rows` rows, with nulls that fall on and beside the bitmap's byte
// boundaries (rows 0, 7, 8, 9, 63, 64 where present) and in each field at its own places.
Frame Nullable(std::size_t rows) {
  std::vector<std::optional<Time>> times;
  std::vector<std::optional<std::int64_t>> numbers;
  std::vector<std::optional<double>> measures;
  std::vector<std::optional<std::string>> texts;
  std::vector<std::optional<bool>> flags;
  for (std::size_t row = 0; row < rows; ++row) {
    // Validity bits are packed eight to a byte: row 7 is the last bit of the first byte and row 8
    // the first bit of the second, and rows 63 and 64 meet in the same way.
    const bool boundary = row == 0 || row == 7 || row == 8 || row == 9 || row == 63 || row == 64;
    const auto i = static_cast<std::int64_t>(row);
    // The odd factor gives times that are not whole seconds: row 1 is 1'000'000'004 ns, so a loss
    // of nanosecond precision would show.
    times.push_back(boundary ? std::nullopt : std::optional<Time>(At((i * 1'000'000'007) - 3)));
    // Null at rows 1, 4, 7 and so on. The values start negative, -40 at row 0 and -4 at row 6, and
    // turn positive by row 8 with 24.
    numbers.push_back(row % 3 == 1 ? std::nullopt : std::optional<std::int64_t>((i * i) - 40));
    // Null at the boundary rows and also at 2, 12, 17 and so on. Quarters are exact in binary: row
    // 1 holds -0.75.
    measures.push_back(boundary || row % 5 == 2 ? std::nullopt : std::optional<double>((i * 0.25) - 1));
    // Only odd rows hold text, and the byte lengths differ so that the offsets are uneven: row 3
    // is "xxxé" with 5 bytes, row 5 "xé" with 3.
    texts.push_back(row % 2 == 0 ? std::nullopt
                                 : std::optional<std::string>(std::string(row % 4, 'x') + "é"));
    // Null at rows 3, 7, 11 and so on; of the others, multiples of three are true. Value bits and
    // validity bits therefore follow different patterns, and mixing them up would show.
    flags.push_back(row % 4 == 3 ? std::nullopt : std::optional<bool>(row % 3 == 0));
  }
  // An empty text is a value, not a null.
  if (rows > 1) texts[1] = "";
  // The decimals of 0 on "float64" are a set value, which the description must keep apart from
  // decimals that are absent.
  return {.name = "nullable",
          .refId = "N",
          .fields = {{.name = "time", .values = times, .config = {.unit = "dateTimeAsSystem"}},
                     {.name = "int64", .values = numbers},
                     {.name = "float64", .values = measures, .config = {.unit = "s", .decimals = 0}},
                     {.name = "string", .values = texts},
                     {.name = "bool", .values = flags}}};
}

// Sizing the vectors is enough, since a default-constructed optional is empty.
Frame AllNull(std::size_t rows) {
  return {.name = "nulls",
          .refId = "Z",
          .fields = {{.name = "float64", .values = std::vector<std::optional<double>>(rows)},
                     {.name = "string", .values = std::vector<std::optional<std::string>>(rows)}}};
}

// The names become file names in main, so they have to be unique and fit for a path.
std::vector<std::pair<std::string, Frame>> Frames() {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<std::string> many;
  // Lengths run from 0 to 8 and the letters cycle separately: entry 0 is empty, entry 10 is "k"
  // and entry 17 is "rrrrrrrr".
  for (int i = 0; i < 300; ++i) {
    many.emplace_back(static_cast<std::size_t>(i % 9), 'a' + (i % 26));
  }
  // The row counts of the nullable frames lie around whole bitmap bytes: 7 leaves one byte partly
  // used, 8 fills it and 9 begins a second, while 64 fills eight and 65 begins a ninth.
  return {
      {"response", ResponseFrame()},
      {"empty_fields",
       {.name = "response",
        .refId = "B",
        .fields = {Field::Times("Time"), Field::Int64s("PGCR ID"), Field::Strings("Activity")}}},
      {"no_fields", {.name = "", .refId = "C", .fields = {}}},
      {"unicode_and_extremes",
       {.name = "Über 日本 😀",
        .refId = "ref \"q\"",
        .fields = {{.name = "Zeit", .values = std::vector<Time>{At(kMin + 1), At(-1), At(kMax)}},
                   {.name = "n", .values = std::vector<std::int64_t>{kMin, 0, kMax}},
                   {.name = "é",
                    .values = std::vector<std::string>{"", "Gambit – Prime", "😀"},
                    .config = {.unit = "suffix: \"h\" \\ <é>"}}}}},
      {"many_rows", {.name = "many", .refId = "D", .fields = {{.name = "s", .values = many}}}},
      {"numbers_and_flags", NumbersAndFlags()},
      {"nullable_rows_0", Nullable(0)},
      {"nullable_rows_1", Nullable(1)},
      {"nullable_rows_7", Nullable(7)},
      {"nullable_rows_8", Nullable(8)},
      {"nullable_rows_9", Nullable(9)},
      {"nullable_rows_64", Nullable(64)},
      {"nullable_rows_65", Nullable(65)},
      {"nullable_all_null", AllNull(9)},
  };
}

}  // namespace

// Exits with 2 on wrong usage and with 1 at the first frame that cannot be encoded; files of
// earlier frames stay in place. The folder must exist already, because opening an ofstream does
// not create directories.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <output folder>\n";
    return 2;
  }
  const std::string folder = argv[1];
  for (const auto& [name, frame] : Frames()) {
    // Encoding comes before either file is opened, so a refused frame creates no files of its own.
    const auto file = backend::EncodeArrow(frame);
    if (!file) {
      std::cerr << name << ": " << file.error().message << "\n";
      return 1;
    }
    // Binary mode keeps newline translation away from the Arrow bytes. Each stream is a temporary
    // that is flushed and closed at the end of its statement.
    std::ofstream(folder + "/" + name + ".arrow", std::ios::binary) << *file;
    std::ofstream(folder + "/" + name + ".json") << Describe(frame);
  }
  return 0;
}
