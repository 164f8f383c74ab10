#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/result.h"

namespace bungieApi {

// Query parameters: keys in ascending byte order by construction, values in insertion order.
using Parameters = std::map<std::string, std::vector<std::string>>;

// "k=v&k=w&l=x" with HTML-form escaping (a blank becomes "+").
std::string EncodeParameters(const Parameters& parameters);

// Percent-escapes `text` as one path segment, every byte not kept as %XX (upper-case hex), so
// that "/", "?" and "#" cannot leave it. Two byte sets: the unreserved letters, digits and
// - . _ ~ alone (for the web API's ids), or those and $ & + : = @ (for player names).
std::string EscapeKeepingUnreserved(std::string_view text);
std::string EscapeKeepingUnreservedAndPathMarks(std::string_view text);

// `urlText` with its query (and fragment) replaced by `query`, otherwise as written. Fails when the
// text does not parse as a URL; a reference without a scheme (such as "/a/b") is not checked here:
// the send refuses it.
backend::Result<std::string> ReplaceQuery(std::string_view urlText, std::string_view query);
// ReplaceQuery without the parser's check, for a text known to parse (see ExtendsOrigin).
std::string WithQuery(std::string_view urlText, std::string_view query);

// Whether `origin` followed by `rest` is known to parse, and to have the origin of `origin`,
// without asking the parser again: `origin` is "scheme://authority" alone (which the caller has
// had OriginOf read), and `rest` a path of bytes that a path or query takes as they are
// (letters, digits, - . _ ~ ! $ & ' ( ) * + , ; = : @ / ? # and %XX). Other texts are left to the
// parser: false says nothing of them.
bool ExtendsOrigin(std::string_view origin, std::string_view rest);

// "scheme://host:port" in lower case with the scheme's default port made explicit, or none when
// the URL has no scheme or host.
std::optional<std::string> OriginOf(std::string_view url);

// Whether `text` starts with a URL scheme ("https:", "x-y+z:").
bool HasScheme(std::string_view text);

}  // namespace bungieApi
