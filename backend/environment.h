#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/result.h"

// The one place the process's environment is read. Whatever depends on a variable takes a
// Reader, so that tests hand in variables of their own.
namespace backend::environment {

// A variable's value, or none when it is unset or empty.
using Reader = std::function<std::optional<std::string>(const std::string& name)>;

// The process's environment, read at each call.
std::optional<std::string> Process(const std::string& name);

// The one reader of positive sizes and counts: the value of `name`, or
// none when it is unset. A value that is 0, negative, beyond the type's range, not finite, or
// anything but the number (a sign, blanks, a unit) fails with a message naming the variable.
Result<std::optional<std::size_t>> PositiveCount(const Reader& variable, const std::string& name);

}  // namespace backend::environment
