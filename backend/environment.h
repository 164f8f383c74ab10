#pragma once

#include <functional>
#include <optional>
#include <string>

// The one place the process's environment is read. Whatever depends on a variable takes a
// Reader, so that tests hand in variables of their own.
namespace backend::environment {

// A variable's value, or none when it is unset or empty.
using Reader = std::function<std::optional<std::string>(const std::string& name)>;

// The process's environment, read at each call.
std::optional<std::string> Process(const std::string& name);

}  // namespace backend::environment
