/*
 * Pins the escaping of path segments and form parameters byte by byte, and holds ExtendsOrigin,
 * which accepts plain URLs without parsing, to what the real parser says. The parser side is
 * reached through ReplaceQuery and OriginOf.
 */
#include "pkg/bungieApi/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace bungieApi {
namespace {

// The two functions differ only on $&+:=@. Escaping works on bytes, so the two UTF-8 bytes of ë
// become %C3%AB.
TEST(PathEscapes, EachKeepsItsOwnBytesAndEscapesTheRest) {
  struct Case {
    std::string_view text;
    std::string_view keepingUnreserved;
    std::string_view keepingPathMarks;
  };
  for (const Case& c : {
           Case{" /#", "%20%2F%23", "%20%2F%23"},
           Case{"Az09-_.~", "Az09-_.~", "Az09-_.~"},
           Case{"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
           Case{"a;b,c?d%e", "a%3Bb%2Cc%3Fd%25e", "a%3Bb%2Cc%3Fd%25e"},
           Case{"Zoë#1234", "Zo%C3%AB%231234", "Zo%C3%AB%231234"},
           Case{"..", "..", ".."},
           Case{"", "", ""},
       }) {
    EXPECT_EQ(EscapeKeepingUnreserved(c.text), c.keepingUnreserved) << c.text;
    EXPECT_EQ(EscapeKeepingUnreservedAndPathMarks(c.text), c.keepingPathMarks) << c.text;
  }
}

// Keys keep the order given, b before a, and a key with two values is written twice.
TEST(PathEscapes, FormParametersUsePlusForBlanks) {
  EXPECT_EQ(EncodeParameters({{"b k", {"x y", "1/2"}}, {"a", {"&="}}}), "a=%26%3D&b+k=x+y&b+k=1%2F2");
}

// What ExtendsOrigin lets the client build without the parser, the parser reads as a URL of the
// same origin: every byte tried in a path under three origins.
TEST(PlainPaths, WhatNeedsNoParserParsesToTheSameOrigin) {
  for (const std::string_view origin :
       {"https://api.test", "http://127.0.0.1:8080", "HTTPS://Us.er@Host.Example:443"}) {
    const auto expected = OriginOf(origin);
    ASSERT_TRUE(expected.has_value()) << origin;
    int accepted = 0;
    // Zero is left out because the parser takes a C string, which would end there.
    for (int byte = 1; byte < 256; ++byte) {
      // The byte % turns the first path into /a%b, where only one digit follows the sign, so it is
      // refused.
      for (const std::string& rest : {"/a" + std::string(1, static_cast<char>(byte)) + "b",
                                      "/a%4" + std::string(1, static_cast<char>(byte))}) {
        if (!ExtendsOrigin(origin, rest)) continue;
        ++accepted;
        const std::string url = std::string(origin) + rest;
        EXPECT_TRUE(ReplaceQuery(url, "a=1").has_value()) << url;
        EXPECT_EQ(OriginOf(url), expected) << url;
      }
    }
    // Letters, digits and 20 marks in the first path; the 22 hex digits in the second.
    EXPECT_EQ(accepted, 62 + 20 + 22) << origin;
  }
}

TEST(PlainPaths, OriginsWithMoreThanAnAuthorityAndOddPathsAreLeftToTheParser) {
  for (const std::string_view origin :
       {"https://h/base", "https://h?x", "https://h#x", "a:b://h", "https:/h", "h"}) {
    EXPECT_FALSE(ExtendsOrigin(origin, "/x")) << origin;
  }
  for (const std::string_view rest :
       {"", "x", "?x", ".evil/x", "/%", "/%4", "/%zz", "/a b", "/\\x", "/\xC3\xA9"}) {
    EXPECT_FALSE(ExtendsOrigin("https://h", rest)) << rest;
  }
}

}  // namespace
}  // namespace bungieApi
