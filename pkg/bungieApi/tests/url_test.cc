#include "pkg/bungieApi/url.h"

#include <gtest/gtest.h>

#include <string_view>

namespace bungieApi {
namespace {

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

TEST(PathEscapes, FormParametersUsePlusForBlanks) {
  EXPECT_EQ(EncodeParameters({{"b k", {"x y", "1/2"}}, {"a", {"&="}}}), "a=%26%3D&b+k=x+y&b+k=1%2F2");
}

}  // namespace
}  // namespace bungieApi
