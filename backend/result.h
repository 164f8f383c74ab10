#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace backend {

// What a failure comes from, set where it is made and kept as it is wrapped on its way up, so
// that the edge can answer whose it is. Named for the cause, not for any one service.
enum class Cause {
  Internal,     // the program's own fault
  Input,        // what the caller asked for cannot be served as asked
  Transport,    // no usable reply: the connection, TLS, a transfer cut short, an unreadable body
  Timeout,      // a time limit or the call's deadline ran out
  Canceled,     // the call was cancelled
  Throttled,    // the service asked for requests to slow down
  Unavailable,  // the service is down: its maintenance, a 5xx status
  Rejected,     // the service refused the request: its own error, a 4xx status
};

// A failure carried as a value: its message text is what callers wrap and pass on.
struct Error {
  std::string message;
  Cause cause = Cause::Internal;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, Cause cause = Cause::Internal) {
  return std::unexpected(Error{std::move(message), cause});
}

// "context: lower failure", the one way failures are wrapped on their way up; the cause stays.
inline std::unexpected<Error> Wrap(std::string_view context, const Error& lower) {
  std::string text(context);
  text += ": ";
  text += lower.message;
  return std::unexpected(Error{std::move(text), lower.cause});
}

}  // namespace backend
