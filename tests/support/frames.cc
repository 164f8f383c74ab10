/*
 * Renders a frame as indented JSON text and compares such text with a golden file. FrameJson
 * visits the typed vector of each field, and overloads of TypeName and Value, chosen by the
 * element type, supply the type name and the text of each cell. ExpectGolden either rewrites the
 * file or compares the whole text, and splits both sides into lines for a diff when they differ.
 */
#include "tests/support/frames.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "backend/json_text.h"

namespace testsupport {
namespace {

std::string Quoted(std::string_view text) {
  return backend::json::QuoteString(text, backend::json::kReplyBodyStrings);
}

std::string Value(backend::Time time) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one second
  // before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const auto inDay = time - day;
  const auto clock = hh_mm_ss<nanoseconds>(inDay);
  std::array<char, 48> text{};
  std::snprintf(
      text.data(), text.size(), "\"%04d-%02u-%02uT%02lld:%02lld:%02lld.%09lldZ\"",
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
      static_cast<long long>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  return text.data();
}
std::string Value(std::int64_t number) { return std::to_string(number); }
std::string Value(double number) {
  // JSON has no number for NaN or the infinities, so they are written as strings.
  if (std::isnan(number)) return "\"NaN\"";
  if (std::isinf(number)) return number > 0 ? "\"+Inf\"" : "\"-Inf\"";
  std::array<char, 32> text{};
  // to_chars gives the shortest text that reads back as the same double, whatever the locale. It
  // adds no terminating null, hence the return by range.
  const auto end = std::to_chars(text.data(), text.data() + text.size(), number).ptr;
  return {text.data(), end};
}
std::string Value(const std::string& text) { return Quoted(text); }
std::string Value(bool flag) { return flag ? "true" : "false"; }
template <class T>
std::string Value(const std::optional<T>& cell) {
  return cell ? Value(*cell) : "null";
}

std::string TypeName(const std::vector<backend::Time>&) { return "time"; }
std::string TypeName(const std::vector<std::int64_t>&) { return "int64"; }
std::string TypeName(const std::vector<double>&) { return "float64"; }
std::string TypeName(const std::vector<std::string>&) { return "string"; }
std::string TypeName(const std::vector<bool>&) { return "bool"; }
// The argument serves for its type alone: a vector of optional int64 recurses with an empty int64
// vector and gives "nullable int64".
template <class T>
std::string TypeName(const std::vector<std::optional<T>>&) {
  return "nullable " + TypeName(std::vector<T>{});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline does not yield an extra empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::string FrameJson(const backend::Frame& frame, const FieldMetadata& fieldMetadata) {
  std::string out = "{\n  \"name\": " + Quoted(frame.name) + ",\n  \"refId\": " + Quoted(frame.refId) +
                    ",\n  \"fields\": [";
  for (std::size_t f = 0; f < frame.fields.size(); ++f) {
    const backend::Field& field = frame.fields[f];
    out += f == 0 ? "\n" : ",\n";
    out += "    {\n      \"name\": " + Quoted(field.name) + ",\n";
    // The metadata may cover fewer fields than the frame has, or none. A labels value is inserted
    // unquoted, so it must already be JSON text.
    if (f < fieldMetadata.size()) {
      for (const auto& [key, value] : fieldMetadata[f]) {
        if (key == "labels") out += "      \"labels\": " + value + ",\n";
      }
    }
    std::visit(
        [&out]<class T>(const std::vector<T>& values) {
          out += "      \"type\": \"" + TypeName(values) + "\",\n      \"values\": [";
          // Indexing a vector<bool> does not yield a reference to a stored bool; the cast below
          // hands Value a plain T there too, so the overload follows the field's type.
          for (std::size_t i = 0; i < values.size(); ++i)
            out += (i == 0 ? "\n        " : ",\n        ") + Value(static_cast<const T&>(values[i]));
          out += values.empty() ? "]\n" : "\n      ]\n";
        },
        field.values);
    out += "    }";
  }
  out += frame.fields.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

void ExpectGolden(const std::string& actual, const std::filesystem::path& golden) {
  const char* update = std::getenv("QELMIRA_UPDATE_GOLDEN");
  // Any value other than exactly "1" leaves the comparison on.
  if (update != nullptr && std::string_view(update) == "1") {
    std::ofstream(golden, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in.good()) << "no golden file " << golden << " (QELMIRA_UPDATE_GOLDEN=1 writes it)";
  std::stringstream expected;
  expected << in.rdbuf();
  if (expected.str() == actual) return;
  ADD_FAILURE() << "the frame differs from " << golden << " (QELMIRA_UPDATE_GOLDEN=1 rewrites it):\n"
                << ::testing::internal::edit_distance::CreateUnifiedDiff(Lines(expected.str()),
                                                                         Lines(actual));
}

}  // namespace testsupport
