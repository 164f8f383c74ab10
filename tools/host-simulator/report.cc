/*
 * Turns decoded frames, replies, failures and stop reports into readable text or compact JSON.
 * Both forms of a frame go through Cell, which picks the CellOf overload for the column's element
 * type, with a flag choosing plain text or JSON. The Text overloads return finished lines, while
 * the Members overloads add to a JsonObject that the caller owns and closes. Nested JSON is built
 * as a string first and then spliced in with Raw, so each piece must be complete before it is
 * added.
 */
#include "tools/host-simulator/report.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "backend/json_text.h"

namespace hostsim::report {
namespace {

// Division truncates toward zero, so a time before 1970 leaves a negative fraction that has to
// borrow a second. For -1 ns, seconds is 0 and the fraction -1; they become -1 and 999999999,
// printed as 1969-12-31T23:59:59.999999999Z.
std::string FormatTime(backend::Time time) {
  const auto ns = time.time_since_epoch().count();
  auto seconds = static_cast<std::time_t>(ns / 1'000'000'000);
  auto fraction = ns % 1'000'000'000;
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long long>(fraction));
  return text.data();
}

// Picks the name at compile time from the element type, with nullability as a prefix, as in
// "nullable int64". An element type added to Field needs its own branch here.
template <class T>
std::string TypeNameOf() {
  using Plain = backend::PlainOf<T>;
  std::string name = backend::kNullable<T> ? "nullable " : "";
  if constexpr (std::is_same_v<Plain, backend::Time>) return name + "time";
  if constexpr (std::is_same_v<Plain, std::int64_t>) return name + "int64";
  if constexpr (std::is_same_v<Plain, double>) return name + "float64";
  if constexpr (std::is_same_v<Plain, std::string>) return name + "string";
  if constexpr (std::is_same_v<Plain, bool>) return name + "bool";
}

std::string TypeName(const backend::Field& field) {
  // Only the vector's type matters, not its contents, so a field without rows still has a type
  // name.
  return std::visit([]<class T>(const std::vector<T>&) { return TypeNameOf<T>(); }, field.values);
}

// A value as text, and as JSON. A number without a JSON form is written as its name in a
// string, as Grafana's JSON frames do.
std::string CellOf(backend::Time time, bool json) {
  return json ? JsonString(FormatTime(time)) : FormatTime(time);
}
// Written as a bare number in JSON too; a reader that keeps numbers as doubles loses exactness
// beyond 2^53.
std::string CellOf(std::int64_t number, bool) { return std::to_string(number); }
std::string CellOf(double number, bool json) {
  if (!std::isfinite(number)) {
    // NaN is tested first because every ordered comparison with it is false, which would otherwise
    // label it "-Inf".
    const std::string name = std::isnan(number) ? "NaN" : number > 0 ? "+Inf" : "-Inf";
    return json ? JsonString(name) : name;
  }
  std::array<char, 32> text{};
  // Without a format argument to_chars writes the shortest digits that read back as the same
  // double, so 0.1 stays "0.1". It adds no terminating null, so the string is built from the two
  // ends.
  const auto end = std::to_chars(text.data(), text.data() + text.size(), number).ptr;
  return {text.data(), end};
}
std::string CellOf(const std::string& text, bool json) { return json ? JsonString(text) : text; }
std::string CellOf(bool flag, bool) { return flag ? "true" : "false"; }
// A null is an empty cell, and JSON null.
template <class T>
std::string CellOf(const std::optional<T>& cell, bool json) {
  // The JSON null is unquoted, which keeps it apart from a string cell holding the word null. In
  // the text form a null and an empty string look the same.
  if (!cell) return json ? "null" : "";
  return CellOf(*cell, json);
}

// Row `row` of the field as text, and as JSON.
std::string Cell(const backend::Field& field, std::size_t row, bool json) {
  // The row is not checked, so callers stay below the field's Length(). The cast hands CellOf the
  // exact element type, which matters for std::vector<bool>, whose element access need not yield a
  // real bool reference.
  return std::visit(
      [&]<class T>(const std::vector<T>& values) { return CellOf(static_cast<const T&>(values[row]), json); },
      field.values);
}

// Each line gets the prefix and a newline, the last one included: "a\nb" and "a\nb\n" both become
// "  a\n  b\n". Empty text stays empty.
std::string Indent(std::string_view text, std::string_view by = "  ") {
  std::string result;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const auto line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    result.append(by).append(line).append("\n");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return result;
}

}  // namespace

std::string JsonString(std::string_view text) {
  return backend::json::QuoteString(text, backend::json::kReplyBodyStrings);
}

void JsonObject::Key(std::string_view key) {
  // The body starts as a lone brace, so a length above 1 means a member is already there. Keys are
  // not compared, and adding one twice writes it twice.
  if (body_.size() > 1) body_ += ',';
  body_ += JsonString(key);
  body_ += ':';
}

JsonObject& JsonObject::Text(std::string_view key, std::string_view value) {
  return Raw(key, JsonString(value));
}
JsonObject& JsonObject::Number(std::string_view key, std::int64_t value) {
  return Raw(key, std::to_string(value));
}
JsonObject& JsonObject::Bool(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }
// The other adders end up here. The value is appended unchecked, so it must already be one
// complete JSON value.
JsonObject& JsonObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  body_ += json;
  return *this;
}

std::string_view HealthStatusName(backend::HealthStatus status) {
  // There is no default case, so compilers that check enum switches can point out a new status. A
  // value outside the enum falls through to UNKNOWN.
  switch (status) {
    case backend::HealthStatus::Ok:
      return "OK";
    case backend::HealthStatus::Error:
      return "ERROR";
    case backend::HealthStatus::Unknown:
      break;
  }
  return "UNKNOWN";
}

std::string FrameTable(const backend::Frame& frame) {
  const auto rows = frame.Rows();
  std::string table = "frame \"" + frame.name + "\" (refId \"" + frame.refId +
                      "\"): " + std::to_string(frame.fields.size()) + " fields, " +
                      (rows ? std::to_string(*rows) + " rows" : "fields of unequal length") + "\n";
  // The maximum over the columns below needs at least one of them.
  if (frame.fields.empty()) return table;
  // Every column as wide as its widest cell, measured once.
  std::vector<std::vector<std::string>> columns;
  std::vector<std::size_t> widths;
  for (const auto& field : frame.fields) {
    // The heading is cell 0 and counts toward the width. It also keeps the list from being empty,
    // which the maximum requires.
    std::vector<std::string> cells{field.name + " (" + TypeName(field) + ")"};
    for (std::size_t row = 0; row < field.Length(); ++row) cells.push_back(Cell(field, row, false));
    widths.push_back(std::ranges::max(cells, {}, &std::string::size).size());
    columns.push_back(std::move(cells));
  }
  // The longest column sets the number of lines, heading included, so fields of unequal length are
  // still shown in full.
  const auto lines = std::ranges::max(columns, {}, &std::vector<std::string>::size).size();
  for (std::size_t line = 0; line < lines; ++line) {
    table += '|';
    for (std::size_t column = 0; column < columns.size(); ++column) {
      const auto& cells = columns[column];
      // A column that has run out of rows gives an empty cell, which the padding fills to full
      // width.
      const std::string_view cell = line < cells.size() ? std::string_view(cells[line]) : std::string_view();
      // In a column headed "v (int64)", width 9, the cell "7" is followed by 8 spaces of padding
      // and then the closing " |".
      table.append(1, ' ').append(cell).append(widths[column] - cell.size(), ' ').append(" |");
    }
    table += '\n';
  }
  return table;
}

std::string FrameJson(const backend::Frame& frame,
                      const std::vector<arrow_reader::ArrowMetadata>& fieldMetadata,
                      const arrow_reader::ArrowMetadata& schemaMetadata) {
  // The metadata values that are JSON objects, copied as they are.
  const auto copy = [](JsonObject& object, const arrow_reader::ArrowMetadata& metadata,
                       std::string_view key) {
    // The first entry with the key is used, and a missing key adds no member.
    const auto found = std::ranges::find(metadata, key, &std::pair<std::string, std::string>::first);
    if (found != metadata.end()) object.Raw(key, found->second);
  };
  std::string fields = "[";
  for (std::size_t index = 0; index < frame.fields.size(); ++index) {
    const auto& field = frame.fields[index];
    std::string values = "[";
    for (std::size_t row = 0; row < field.Length(); ++row)
      values += (row > 0 ? "," : "") + Cell(field, row, true);
    if (fields.size() > 1) fields += ',';
    JsonObject object;
    object.Text("name", field.name).Text("type", TypeName(field));
    // Metadata is matched to fields by position. The list may be shorter or empty, and fields
    // beyond its end go without.
    if (index < fieldMetadata.size()) {
      copy(object, fieldMetadata[index], "labels");
      copy(object, fieldMetadata[index], "config");
    }
    fields += object.Raw("values", values + "]").Close();
  }
  JsonObject object;
  object.Text("name", frame.name).Text("refId", frame.refId);
  copy(object, schemaMetadata, "meta");
  return object.Raw("fields", fields + "]").Close();
}

std::string HeadersJson(const backend::Headers& headers) {
  JsonObject object;
  // Each name maps to an array even when it has a single value, so readers meet one shape.
  for (const auto& [name, values] : headers) {
    std::string list = "[";
    for (const auto& value : values) list += (list.size() > 1 ? "," : "") + JsonString(value);
    object.Raw(name, list + "]");
  }
  return object.Close();
}

std::string Text(const backend::CheckHealthResult& reply) {
  std::string text =
      "status: " + std::string(HealthStatusName(reply.status)) + "\nmessage: " + reply.message + "\n";
  if (!reply.jsonDetails.empty()) text += "details: " + reply.jsonDetails + "\n";
  return text;
}

std::string Text(const QueryReply& reply) {
  if (reply.empty()) return "no responses\n";
  std::string text;
  for (const auto& [refId, data] : reply) {
    text += "[" + refId + "] status " + std::to_string(data.status);
    if (!data.error.empty()) text += ", error: " + data.error;
    if (!data.errorSource.empty()) text += " (source " + data.errorSource + ")";
    text += ", " + std::to_string(data.frames.size()) + " frame(s)\n";
    for (std::size_t i = 0; i < data.frames.size(); ++i) {
      // decoded runs parallel to frames, so the same index gives a frame's bytes and the outcome
      // of decoding them. A frame that fails gets a line of its own and the rest are still
      // printed.
      const auto& decoded = data.decoded[i];
      text += decoded ? Indent(FrameTable(*decoded))
                      : "  frame of " + std::to_string(data.frames[i].size()) +
                            " bytes that does not decode: " + decoded.error().message + "\n";
    }
  }
  return text;
}

std::string Text(const ResourceReply& reply) {
  std::string text = "status: " + std::to_string(reply.status) + "\n";
  text += "headers:" + std::string(reply.headers.empty() ? " none" : "") + "\n";
  for (const auto& [name, values] : reply.headers) {
    // A header with several values takes one line for each, repeating the name.
    for (const auto& value : values) text.append("  ").append(name).append(": ").append(value).append("\n");
  }
  text += "body (" + std::to_string(reply.body.size()) + " bytes, ";
  // The size above counts the raw body, without the indentation and final newline added here: "ok"
  // is reported as 2 bytes.
  text += std::to_string(reply.messages) + " message(s)):\n" + Indent(reply.body);
  return text;
}

std::string Text(const RpcFailure& failure) { return "gRPC error " + failure.Describe() + "\n"; }

std::string Text(const StopReport& stop) {
  std::string text = "plugin " + stop.exit.Describe() + ", " + std::to_string(stop.took.count()) +
                     " ms after Shutdown" + (stop.killed ? " (killed after the wait)" : "") + "\n";
  // Left out after a kill, which the line above already reports.
  if (!stop.killed && stop.took > kHostExitLimit) text += "note: slower than the host's 2 s limit\n";
  return text;
}

void Members(JsonObject& object, const backend::CheckHealthResult& reply) {
  object.Text("status", HealthStatusName(reply.status)).Text("message", reply.message);
  // Added as an escaped string, not spliced in as an object, so the result stays valid JSON
  // whatever the details hold.
  if (!reply.jsonDetails.empty()) object.Text("details", reply.jsonDetails);
}

void Members(JsonObject& object, const QueryReply& reply) {
  JsonObject responses;
  for (const auto& [refId, data] : reply) {
    std::string frames = "[";
    for (std::size_t i = 0; i < data.frames.size(); ++i) {
      const auto& decoded = data.decoded[i];
      if (frames.size() > 1) frames += ',';
      // The metadata lists are indexed like frames. A frame that did not decode becomes an object
      // with its size and the error, keeping its place in the array.
      frames += decoded ? FrameJson(*decoded, data.fieldMetadata[i], data.schemaMetadata[i])
                        : JsonObject()
                              .Number("bytes", static_cast<std::int64_t>(data.frames[i].size()))
                              .Text("decodeError", decoded.error().message)
                              .Close();
    }
    // Error and errorSource are written even when empty, unlike in the text form.
    responses.Raw(refId, JsonObject()
                             .Number("status", data.status)
                             .Text("error", data.error)
                             .Text("errorSource", data.errorSource)
                             .Raw("frames", frames + "]")
                             .Close());
  }
  object.Raw("responses", responses.Close());
}

void Members(JsonObject& object, const ResourceReply& reply) {
  object.Number("status", reply.status)
      .Raw("headers", HeadersJson(reply.headers))
      .Text("body", reply.body)
      .Number("messages", reply.messages);
}

void Members(JsonObject& object, const RpcFailure& failure) {
  // The numeric code goes out beside its name, so a reader can match on either.
  object.Number("grpcCode", static_cast<int>(failure.code))
      .Text("grpcStatus", failure.CodeName())
      .Text("error", failure.message);
}

void Members(JsonObject& object, const StopReport& stop) {
  // A process ended by a signal has exit code 0 here, so signal has to be read before the code is
  // taken as success.
  object.Number("exitCode", stop.exit.code)
      .Number("signal", stop.exit.signal)
      .Number("elapsedMs", stop.took.count())
      .Bool("killed", stop.killed);
}

}  // namespace hostsim::report
