/*
 * Pins the exact text that the JSON writing helpers produce. One test passes single strings to
 * AppendString with kReplyBodyStrings and compares the quoted, escaped result. The other drives a
 * Writer call by call and compares what Finish returns, once for a complete document and once
 * after a value that JSON cannot express.
 */
#include "backend/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace backend::json {
namespace {

TEST(ReplyBodyStrings, EscapeForHtmlAndRepairUtf8) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash\nline\ttab\r\x01\x1f", R"("back\\slash\nline\ttab\r\u0001\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},  // valid: kept
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // truncated sequence: each byte replaced
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {std::string_view("nul\0byte", 8), R"("nul\u0000byte")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.text, kReplyBodyStrings);
    EXPECT_EQ(out, c.json);
  }
}

TEST(Writer, CompactMembersInOrderAndTheFirstFailureWins) {
  Writer writer;
  writer.BeginObject();
  writer.Key("a<");
  writer.BeginArray();
  writer.Int(-3);
  writer.Float(0.5);
  writer.Bool(false);
  writer.Null();
  writer.EndArray();
  writer.Key("b");
  writer.String("x");
  writer.EndObject();
  EXPECT_EQ(std::move(writer).Finish(), R"({"a\u003c":[-3,0.5,false,null],"b":"x"})");

  // NaN has no JSON form, so Float records an error instead of writing text. The later Unwritable
  // call must not replace that error, and Finish must return it rather than the array begun so
  // far.
  Writer failing;
  failing.BeginArray();
  failing.Float(NAN);
  failing.Unwritable("second");
  failing.EndArray();
  const auto result = std::move(failing).Finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "json: unsupported value: nan");
}

}  // namespace
}  // namespace backend::json
