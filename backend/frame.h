#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/result.h"

namespace backend {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// How Grafana shows a field's values, carried beside the field as its "config" metadata. Only
// the members set are written; a config with none set writes no metadata at all.
struct FieldConfig {
  std::string unit;  // a unit id of Grafana's unit registry, such as "s" or "dateTimeAsSystem"

  bool Empty() const { return unit.empty(); }
  // The JSON object Grafana reads from the "config" metadata.
  std::string Json() const;
  bool operator==(const FieldConfig&) const = default;
};

// One named column of a data frame. Every value type is non-nullable.
struct Field {
  using Values = std::variant<std::vector<Time>, std::vector<std::int64_t>, std::vector<std::string>>;

  std::string name;
  Values values;
  FieldConfig config;

  static Field Times(std::string name) { return {std::move(name), std::vector<Time>{}}; }
  static Field Int64s(std::string name) { return {std::move(name), std::vector<std::int64_t>{}}; }
  static Field Strings(std::string name) { return {std::move(name), std::vector<std::string>{}}; }

  std::size_t Length() const;
};

// The value types a field can hold: the alternatives of Field::Values.
template <class T>
concept FieldValue = std::same_as<T, Time> || std::same_as<T, std::int64_t> || std::same_as<T, std::string>;

// A field whose value type is fixed where it is declared, so that filling it with the wrong
// type is a compile error rather than a bad_variant_access at run time.
template <FieldValue T>
class Column {
 public:
  explicit Column(std::string name) : field_{std::move(name), std::vector<T>{}} {}

  const std::string& Name() const { return field_.name; }
  std::vector<T>& Values() { return std::get<std::vector<T>>(field_.values); }
  const std::vector<T>& Values() const { return std::get<std::vector<T>>(field_.values); }
  void Append(T value) { Values().push_back(std::move(value)); }
  FieldConfig& Config() { return field_.config; }

  // The untyped field, for the frame; the column is spent.
  Field Take() && { return std::move(field_); }

 private:
  Field field_;  // always holds std::vector<T>
};

// One figure of a query's cost, as Grafana's query inspector lists them under "Stats".
struct QueryStat {
  std::string displayName;
  double value = 0;
};

// What a frame says about itself beside its data; the host reads it from the schema metadata
// "meta" as JSON.
struct FrameMeta {
  std::vector<QueryStat> stats;

  bool empty() const { return stats.empty(); }
  // The JSON object as Grafana's frame meta reads it.
  std::string Json() const;
};

// A data frame: a name and ordered fields of equal length.
struct Frame {
  std::string name;
  std::string refId;
  std::vector<Field> fields;
  FrameMeta meta;  // written only when not empty

  // The row count; fields of unequal length make the frame invalid.
  Result<std::size_t> Rows() const;
};

// Encodes a frame as Grafana reads data frames: one complete Arrow IPC file.
Result<std::string> EncodeArrow(const Frame& frame);

}  // namespace backend
