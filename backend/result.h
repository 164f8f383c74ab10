#pragma once

#include <expected>
#include <string>
#include <utility>

namespace backend {

// A failure carried as a value: its message text is what callers wrap and pass on.
struct Error {
  std::string message;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// "context: lower failure", the one way failures are wrapped on their way up.
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  std::string text(context);
  text += ": ";
  text += cause.message;
  return std::unexpected(Error{std::move(text)});
}

}  // namespace backend
