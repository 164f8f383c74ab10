#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "backend/result.h"

namespace backend {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// How Grafana shows a field's values, carried beside the field as its "config" metadata. Only
// the members set are written; a config with none set writes no metadata at all.
struct FieldConfig {
  std::string unit;                       // a unit id of Grafana's unit registry, such as "s"
  std::optional<std::uint16_t> decimals;  // digits shown after the decimal point

  bool Empty() const { return unit.empty() && !decimals; }
  // The JSON object Grafana reads from the "config" metadata.
  std::string Json() const;
  bool operator==(const FieldConfig&) const = default;
};

// The value types of a non-nullable field.
template <class T>
concept PlainFieldValue = std::same_as<T, Time> || std::same_as<T, std::int64_t> || std::same_as<T, double> ||
    std::same_as<T, std::string> || std::same_as<T, bool>;

template <class T>
struct Nullability {
  static constexpr bool kNullable = false;
  using Plain = T;
};
template <class T>
struct Nullability<std::optional<T>> {
  static constexpr bool kNullable = true;
  using Plain = T;
};
// Whether a field of T values is nullable, and the type of its values that are not null.
template <class T>
inline constexpr bool kNullable = Nullability<T>::kNullable;
template <class T>
using PlainOf = typename Nullability<T>::Plain;

// The value types a field can hold: each plain type, and each as std::optional for a nullable
// field, whose empty cells are nulls. These are the alternatives of Field::Values.
template <class T>
concept FieldValue = PlainFieldValue<T> ||(kNullable<T>&& PlainFieldValue<PlainOf<T>>);

using Labels = std::map<std::string, std::string>;

// One named column of a data frame. A field of std::optional values is nullable; every other
// field is not.
struct Field {
  // The first three alternatives are the original ones, in their original places.
  using Values =
      std::variant<std::vector<Time>, std::vector<std::int64_t>, std::vector<std::string>,
                   std::vector<double>, std::vector<bool>, std::vector<std::optional<Time>>,
                   std::vector<std::optional<std::int64_t>>, std::vector<std::optional<std::string>>,
                   std::vector<std::optional<double>>, std::vector<std::optional<bool>>>;

  std::string name;
  Values values;
  FieldConfig config;
  // The series' dimensions, such as {"mode": "Strikes"}: a wide frame's value fields with
  // labels are separate series to Grafana. Written as the "labels" metadata when not empty.
  Labels labels;

  // An empty field of value type T.
  template <FieldValue T>
  static Field Of(std::string name) {
    return {std::move(name), std::vector<T>{}};
  }
  static Field Times(std::string name) { return Of<Time>(std::move(name)); }
  static Field Int64s(std::string name) { return Of<std::int64_t>(std::move(name)); }
  static Field Float64s(std::string name) { return Of<double>(std::move(name)); }
  static Field Strings(std::string name) { return Of<std::string>(std::move(name)); }
  static Field Bools(std::string name) { return Of<bool>(std::move(name)); }

  std::size_t Length() const;
  bool Nullable() const;
};

// A field whose value type is fixed where it is declared, so that filling it with the wrong
// type is a compile error rather than a bad_variant_access at run time.
// Column<std::optional<double>> is a nullable float64 field.
template <FieldValue T>
class Column {
 public:
  using Plain = PlainOf<T>;
  explicit Column(std::string name) : field_(Field::Of<T>(std::move(name))) {}

  const std::string& Name() const { return field_.name; }
  std::vector<T>& Values() { return std::get<std::vector<T>>(field_.values); }
  const std::vector<T>& Values() const { return std::get<std::vector<T>>(field_.values); }
  void Append(T value) { Values().push_back(std::move(value)); }
  // A number of another kind (whole, floating, bool) is refused rather than converted: a count
  // is not a measure, nor a flag a number.
  template <class V, class N = PlainOf<std::remove_cvref_t<V>>>
  requires(std::is_arithmetic_v<N> &&
           (!std::is_arithmetic_v<Plain> || std::is_floating_point_v<N> != std::is_floating_point_v<Plain> ||
            std::same_as<N, bool> != std::same_as<Plain, bool>)) void Append(V&&) = delete;
  FieldConfig& Config() { return field_.config; }
  Labels& SeriesLabels() { return field_.labels; }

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
// A message Grafana shows on the panel beside the frame's data.
struct Notice {
  std::string severity;  // "info", "warning" or "error"
  std::string text;
};

struct FrameMeta {
  std::string type;  // the data-plane frame type, such as "timeseries-wide"; empty: none said
  std::vector<QueryStat> stats;
  std::string preferredVisualisationType;  // such as "nodeGraph"; empty: none said
  std::vector<Notice> notices;

  bool empty() const {
    return type.empty() && stats.empty() && preferredVisualisationType.empty() && notices.empty();
  }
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
