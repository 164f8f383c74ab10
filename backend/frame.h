#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "backend/result.h"

namespace backend {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// One named column of a data frame. Every value type is non-nullable.
struct Field {
  using Values = std::variant<std::vector<Time>, std::vector<std::int64_t>, std::vector<std::string>>;

  std::string name;
  Values values;

  static Field Times(std::string name) { return {std::move(name), std::vector<Time>{}}; }
  static Field Int64s(std::string name) { return {std::move(name), std::vector<std::int64_t>{}}; }
  static Field Strings(std::string name) { return {std::move(name), std::vector<std::string>{}}; }

  std::size_t Length() const;
};

// A data frame: a name and ordered fields of equal length.
struct Frame {
  std::string name;
  std::string refId;
  std::vector<Field> fields;

  // The row count; fields of unequal length make the frame invalid.
  Result<std::size_t> Rows() const;
};

// Encodes a frame as Grafana reads data frames: one complete Arrow IPC file.
Result<std::string> EncodeArrow(const Frame& frame);

}  // namespace backend
