/*
 * Escapes text for paths and queries, replaces a URL's query and reduces a URL to a comparable
 * origin. Escaping reads byte tables filled at compile time, while parsing goes to libcurl through
 * Parse and Part. ExtendsOrigin uses a table alone to recognise joins that need no parser. No
 * state is kept between calls.
 */
#include "pkg/bungieApi/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

namespace bungieApi {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

struct CurlStringFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringFree>;

constexpr std::string_view kUnreservedMarks = "-._~";
constexpr std::string_view kUnreservedAndPathMarks = "-._~$&+:=@";

// The bytes an escape keeps: ASCII letters, digits and `marks`. A table, as every request's
// parameters and ids go through it byte by byte.
using KeptBytes = std::array<bool, 256>;
constexpr KeptBytes Kept(std::string_view marks) {
  KeptBytes kept{};
  for (int byte = 0; byte < 256; ++byte)
    kept[byte] = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
  // The cast matters where char is signed: a byte above 127 would otherwise be a negative index.
  for (const char mark : marks) kept[static_cast<unsigned char>(mark)] = true;
  return kept;
}
constexpr KeptBytes kUnreserved = Kept(kUnreservedMarks);
constexpr KeptBytes kUnreservedAndPath = Kept(kUnreservedAndPathMarks);
// The bytes a path or query takes as they are, for ExtendsOrigin ("%" is judged on its own).
constexpr KeptBytes kPlainPath = Kept("-._~!$&'()*+,;=:@/?#");

// Every byte but the kept ones as %XX; with `blankAsPlus`, a blank as "+" (HTML forms).
std::string PercentEscape(std::string_view text, const KeptBytes& kept, bool blankAsPlus = false) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  // Room for the worst case, three bytes for each one, cut to size at the end. "Zoë" is 4 bytes,
  // gets 12 and uses 8 for Zo%C3%AB.
  std::string escaped(text.size() * 3, '\0');
  std::size_t end = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (kept[byte]) {
      // With the form table a literal "+" is not kept and becomes %2B, so it stays distinct from a
      // blank written as "+".
      escaped[end++] = c;
    } else if (blankAsPlus && c == ' ') {
      escaped[end++] = '+';
    } else {
      escaped[end++] = '%';
      // The high half of the byte comes first: 0xC3 gives 12 and 3, hence "C3".
      escaped[end++] = kHex[byte >> 4U];
      escaped[end++] = kHex[byte & 0xFU];
    }
  }
  escaped.resize(end);
  return escaped;
}

std::string FormEscape(std::string_view text) {
  return PercentEscape(text, kUnreserved, /*blankAsPlus=*/true);
}

// A part the URL does not have is an error to libcurl and becomes nullopt here. The text libcurl
// allocates is copied, then released by its owner.
std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  const CurlString owned(raw);
  return std::string(raw);
}

// Dot segments stay as sent: an id ".." must not climb out of its segment.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

Url Parse(std::string_view text) {
  Url url(curl_url());
  // libcurl needs a terminated string, which a view does not promise.
  const std::string copy(text);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), kParseFlags) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

}  // namespace

std::string EncodeParameters(const Parameters& parameters) {
  std::string query;
  // A key with no values adds nothing to the query.
  for (const auto& [key, values] : parameters) {
    for (const std::string& value : values) {
      if (!query.empty()) query += '&';
      query += FormEscape(key);
      query += '=';
      query += FormEscape(value);
    }
  }
  return query;
}

std::string EscapeKeepingUnreserved(std::string_view text) { return PercentEscape(text, kUnreserved); }

std::string EscapeKeepingUnreservedAndPathMarks(std::string_view text) {
  return PercentEscape(text, kUnreservedAndPath);
}

// Looks only at the text before the first colon, so "h:8080" counts as having the scheme "h",
// while "/a:b" does not because it starts with a slash.
bool HasScheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      std::isalpha(static_cast<unsigned char>(text[0])) == 0) {
    return false;
  }
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
  });
}

backend::Result<std::string> ReplaceQuery(std::string_view urlText, std::string_view query) {
  // The URL is checked by the parser but kept as the caller wrote it, up to its query or fragment.
  if (HasScheme(urlText) && !Parse(urlText)) {
    return backend::Fail("parse \"" + std::string(urlText) + "\": invalid URL");
  }
  return WithQuery(urlText, query);
}

std::string WithQuery(std::string_view urlText, std::string_view query) {
  std::string url(urlText.substr(0, urlText.find_first_of("?#")));
  if (!query.empty()) url.append("?").append(query);
  return url;
}

// False means only that this check cannot vouch for the join, not that the URL is invalid.
bool ExtendsOrigin(std::string_view origin, std::string_view rest) {
  const auto authority = origin.find("://");
  if (authority == std::string_view::npos || origin.find(':') != authority || !HasScheme(origin) ||
      origin.find_first_of("/?#\\", authority + 3) != std::string_view::npos || !rest.starts_with('/')) {
    return false;
  }
  const auto hex = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Setting bit 0x20 folds capitals to small letters, so "F" and "f" pass the same test.
    return (byte >= '0' && byte <= '9') || ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'f');
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (kPlainPath[static_cast<unsigned char>(rest[i])]) continue;
    // Both digits must lie inside the text: in "/%4" the sign is at 1 and the size is 3, so it is
    // refused. In "/%41x" the index goes from 1 to 3, and the loop's own step takes it to the "x".
    if (rest[i] != '%' || i + 2 >= rest.size() || !hex(rest[i + 1]) || !hex(rest[i + 2])) return false;
    i += 2;
  }
  return true;
}

std::optional<std::string> OriginOf(std::string_view text) {
  if (!HasScheme(text)) return std::nullopt;
  const Url url = Parse(text);
  if (!url) return std::nullopt;
  auto scheme = Part(url.get(), CURLUPART_SCHEME);
  auto host = Part(url.get(), CURLUPART_HOST);
  auto port = Part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::string origin = *scheme + "://" + *host + ":" + port.value_or("");
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return origin;
}

}  // namespace bungieApi
