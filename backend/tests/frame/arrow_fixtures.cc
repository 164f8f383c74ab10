// Writes data frames as Arrow files for an independent reader to check, each beside a JSON
// description of what it must find: <name>.arrow and <name>.json in the folder given.
// In the description every text is hex-encoded UTF-8 and every 64-bit number a decimal
// string, so that it needs no escaping and loses no precision.

#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "backend/frame.h"

namespace {

using backend::Field;
using backend::Frame;
using backend::Time;

Time At(std::int64_t ns) { return Time(std::chrono::nanoseconds(ns)); }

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
std::string Value(std::int64_t number) { return '"' + std::to_string(number) + '"'; }
std::string Value(const std::string& text) { return Hex(text); }

std::string Describe(const Frame& frame) {
  static constexpr std::array<std::string_view, 3> kTypes = {"time", "number", "string"};
  std::string json = "{\"name\":" + Hex(frame.name) + ",\"refId\":" + Hex(frame.refId) +
                     ",\"batches\":" + std::to_string(*frame.Rows() > 0 ? 1 : 0) + ",\"fields\":[";
  for (std::size_t i = 0; i < frame.fields.size(); ++i) {
    const Field& field = frame.fields[i];
    json += std::string(i > 0 ? "," : "") + "{\"name\":" + Hex(field.name) + R"(,"type":")" +
            std::string(kTypes[field.values.index()]) + R"(","config":)" +
            (field.config.Empty() ? std::string("null") : "{\"unit\":" + Hex(field.config.unit) + "}") +
            R"(,"values":[)";
    std::visit(
        [&json](const auto& values) {
          for (std::size_t row = 0; row < values.size(); ++row) {
            json += (row ? "," : "") + Value(values[row]);
          }
        },
        field.values);
    json += "]}";
  }
  return json + "]}\n";
}

// Shaped like the plugin's "response" frame, with both optional columns.
Frame ResponseFrame() {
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

std::vector<std::pair<std::string, Frame>> Frames() {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) {
    many.emplace_back(static_cast<std::size_t>(i % 9), 'a' + (i % 26));
  }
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
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <output folder>\n";
    return 2;
  }
  const std::string folder = argv[1];
  for (const auto& [name, frame] : Frames()) {
    const auto file = backend::EncodeArrow(frame);
    if (!file) {
      std::cerr << name << ": " << file.error().message << "\n";
      return 1;
    }
    std::ofstream(folder + "/" + name + ".arrow", std::ios::binary) << *file;
    std::ofstream(folder + "/" + name + ".json") << Describe(frame);
  }
  return 0;
}
