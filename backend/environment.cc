/*
 * Turns environment variables into checked values: a lookup passed in by the caller yields text,
 * and a shared parser makes it a number or an input error. An unset variable passes through as an
 * empty optional, not as an error.
 */
#include "backend/environment.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace backend::environment {
namespace {

template <class T>
Result<std::optional<T>> Positive(const Reader& variable, const std::string& name, std::string_view what) {
  const std::optional<std::string> value = variable(name);
  if (!value) return std::nullopt;
  T parsed{};
  const char* begin = value->data();
  const char* end = begin + value->size();
  // from_chars skips no blanks, and stop shows where it gave up: "8k" parses as 8 but stops before
  // the k, so it is refused.
  const auto [stop, error] = std::from_chars(begin, end, parsed);
  bool usable = error == std::errc() && stop == end && parsed > T{};
  if constexpr (std::is_floating_point_v<T>) usable = usable && std::isfinite(parsed);
  if (!usable) {
    return Fail(name + " is \"" + *value + "\", which is not " + std::string(what), Cause::Input);
  }
  return parsed;
}

}  // namespace

std::optional<std::string> Process(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An empty value counts as unset; passed on as text, it would fail the parse.
  if (value == nullptr || *value == '\0') {
    return std::nullopt;
  }
  return std::string(value);
}

Result<std::optional<std::size_t>> PositiveCount(const Reader& variable, const std::string& name) {
  return Positive<std::size_t>(variable, name, "a positive whole number");
}

}  // namespace backend::environment
