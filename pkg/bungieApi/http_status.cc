/*
 * Turns an HTTP status number, with the wait a reply may ask for, into the one-line text that the
 * client's failures carry. The message builder takes its reason phrase from a lookup in a constant
 * table, so nothing here fails or keeps state.
 */
#include "pkg/bungieApi/http_status.h"

#include <algorithm>
#include <array>
#include <utility>

namespace bungieApi {
namespace {

// Must stay in ascending order of status, since the lookup is a binary search. The size must match
// the rows: a spare element would be a zero status at the end and break that order.
constexpr std::array<std::pair<long, std::string_view>, 44> kStatusTexts{{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {425, "Too Early"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
}};

}  // namespace

std::string_view StatusText(long status) {
  const auto found =
      std::ranges::lower_bound(kStatusTexts, status, {}, &std::pair<long, std::string_view>::first);
  // The search gives the first status not below the one asked for, so a gap must be told from a
  // hit: 418 lands on 421 and yields an empty view.
  if (found == kStatusTexts.end() || found->first != status) return {};
  return found->second;
}

std::string HttpStatusMessage(long status, std::optional<std::chrono::seconds> retryAfter) {
  std::string message = "HTTP " + std::to_string(status);
  // An unlisted status leaves the number alone, as in "HTTP 418".
  if (const std::string_view text = StatusText(status); !text.empty()) message.append(" ").append(text);
  // Tests presence, not value, so a wait of zero is still printed. 429 with 5 seconds gives "HTTP
  // 429 Too Many Requests (retry after 5 s)".
  if (retryAfter) message.append(" (retry after ").append(std::to_string(retryAfter->count())).append(" s)");
  return message;
}

}  // namespace bungieApi
