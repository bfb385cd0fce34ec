/*
 * Tests a raw JSON parser whose encoder re-emits a parsed tree compactly, with keys sorted at
 * every depth and numbers kept exactly as written. It also tests base64 encoding and decoding.
 * parse returns a result checked with ok(), and encode writes a node back out.
 */
#include <gtest/gtest.h>

#include "core/base/base64.h"
#include "core/base/json_raw.h"

namespace qm {
namespace {

TEST(JsonRaw, ReencodesSortedCompactWithNumbersAsWritten) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"stream":false,"b":1,"a":2})", R"({"a":2,"b":1,"stream":false})"},
      {R"( { "seed" : 12345678901234567890123 , "t" : 0.10000000000000000555 } )",
       R"({"seed":12345678901234567890123,"t":0.10000000000000000555})"},
      {R"({"n":[1E+400,-0.0,1e-7,9007199254740993]})", R"({"n":[1E+400,-0.0,1e-7,9007199254740993]})"},
      {R"({"s":"<a&b>\u2028","u":"\ud83d\ude00","lone":"\ud800x"})",
       "{\"lone\":\"\xef\xbf\xbdx\",\"s\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"u\":\"\xf0\x9f\x98\x80\"}"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {"{\"bad\":\"\xff\"}", R"({"bad":"\ufffd"})"},
      {R"([{"z":{"y":null,"x":true}}])", R"([{"z":{"x":true,"y":null}}])"},
  };
  for (const auto& c : cases) {
    auto node = json::raw::parse(c.in);
    ASSERT_TRUE(node.ok()) << c.in << ": " << node.error().message;
    EXPECT_EQ(json::raw::encode(*node), c.out);
  }
}

// The rejected inputs include empty input, an unclosed object, a missing value, a trailing comma,
// a leading zero, a bare dot or minus, a raw tab in a string, two top-level values, an unknown
// escape and an exponent without digits.
TEST(JsonRaw, RejectsWhatIsNotJson) {
  const char* cases[] = {"", "{", "{\"a\":}", "[1,]", "01", "1.", "-", "{\"a\" 1}", "\"\t\"",
                         "{} {}", "tru", "\"\\x\"", "[1e]"};
  for (const char* c : cases) EXPECT_FALSE(json::raw::parse(c).ok()) << c;
  // 5000 nested arrays must fail, so nesting depth is limited below that.
  std::string deep(5000, '[');
  EXPECT_FALSE(json::raw::parse(deep + std::string(5000, ']')).ok());
}

// Decoding skips CR LF. It rejects lengths that are not a multiple of 4, padding in the middle,
// too much padding and characters outside the alphabet.
TEST(Base64, RoundTripsAndRejectsBadInput) {
  for (std::string s : {std::string(""), std::string("a"), std::string("ab"), std::string("abc"),
                        std::string("abcd"), std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64::decode(base64::encode(s)).value(), s);
  EXPECT_EQ(base64::encode("abc"), "YWJj");
  EXPECT_EQ(base64::encode("ab"), "YWI=");
  EXPECT_EQ(base64::decode("YW\r\nJj").value(), "abc");
  for (const char* bad : {"YWJ", "YW=j", "Y===", "YWJj!", "====", "YQ==YQ=="})
    EXPECT_FALSE(base64::decode(bad).ok()) << bad;
}

}  // namespace
}  // namespace qm
