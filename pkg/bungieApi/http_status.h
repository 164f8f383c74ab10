#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bungieApi {

// The reason phrase that HTTP gives a status code ("Too Many Requests" for 429); empty for a code
// it does not name.
std::string_view StatusText(long status);

// "HTTP 429 Too Many Requests (retry after 30 s)": how a reply that cannot be read is reported.
std::string HttpStatusMessage(long status, std::optional<std::chrono::seconds> retryAfter);

}  // namespace bungieApi
