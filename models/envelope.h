#pragma once

// The envelope around every web API reply except the definition tables.

#include <cstdint>
#include <optional>
#include <string>

#include "models/describe.h"

namespace models {

template <class T>
struct DestinyResponse {
  T Response;
  std::int64_t ErrorCode = 0;
  std::int64_t ThrottleSeconds = 0;        // above 0: the web API asks for a wait of that long
  std::optional<std::string> ErrorStatus;  // none: the reply names no status (absent or null)
  std::string Message;
};
template <class T>
constexpr auto JsonFields(For<DestinyResponse<T>> /*record*/) {
  using R = DestinyResponse<T>;
  return Fields(Member("Response", &R::Response), Member("ErrorCode", &R::ErrorCode),
                Member("ThrottleSeconds", &R::ThrottleSeconds), Member("ErrorStatus", &R::ErrorStatus),
                Member("Message", &R::Message));
}

}  // namespace models
