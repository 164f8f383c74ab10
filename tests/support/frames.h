#pragma once

// Frame matchers for tests: fields by name and type, and the frame as readable JSON for golden
// files.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/frame.h"

namespace testsupport {

inline std::vector<std::string> FieldNames(const backend::Frame& frame) {
  std::vector<std::string> names;
  for (const auto& field : frame.fields) names.push_back(field.name);
  return names;
}

// The values of the field named `name`; a test failure (and no values) when the frame has no
// such field or it holds another type.
template <backend::FieldValue T>
std::vector<T> Column(const backend::Frame& frame, std::string_view name) {
  for (const auto& field : frame.fields) {
    if (field.name != name) continue;
    if (const auto* values = std::get_if<std::vector<T>>(&field.values)) return *values;
    ADD_FAILURE() << "field " << name << " holds another type";
    return {};
  }
  ADD_FAILURE() << "no field " << name;
  return {};
}

// The frame as indented JSON, one value a line: its name, refId, and each field's name, type
// ("time", "int64", "float64", "string" or "bool", "nullable " before it for a nullable field)
// and values (times in RFC 3339 with nanoseconds, UTC; nulls as null).
// With `fieldMetadata` (one list of an Arrow file's key/value pairs per field), a field's
// "labels" follow its name where it has them.
using FieldMetadata = std::vector<std::vector<std::pair<std::string, std::string>>>;
std::string FrameJson(const backend::Frame& frame, const FieldMetadata& fieldMetadata = {});

// Compares `actual` with the golden file, which a failure shows as a diff. With the environment
// variable QELMIRA_UPDATE_GOLDEN set to 1 the file is written instead (and the test passes), so
// that version control shows what changed.
void ExpectGolden(const std::string& actual, const std::filesystem::path& golden);

}  // namespace testsupport
