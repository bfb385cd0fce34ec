/*
 * Tests the json Value layer: how strings and floats are encoded, key order before and after
 * sortKeys, and parse versus parseFirst. It also covers read helpers that match member names
 * case-insensitively and report a wrong type as an error.
 */
#include <gtest/gtest.h>

#include "core/base/json.h"

namespace qm::json {
namespace {

// The three bytes of an encoded surrogate are each invalid, so the output has three replacement
// escapes. Other non-ASCII UTF-8 passes through unescaped.
TEST(JsonEncode, EscapesLikeTheWireExpects) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\", R"("quote\" back\\")"},
      {"\n\r\t\x01", R"("\n\r\t\u0001")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"bad\xff utf8", R"("bad\ufffd utf8")"},
      {"\xc3\xa9 智谱", "\"\xc3\xa9 智谱\""},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(encode(Value(c.in)), c.out) << c.in;
}

// An initializer list keeps insertion order, and sortKeys reorders the object in place.
TEST(JsonEncode, KeepsInsertionOrderAndSortsOnRequest) {
  Value record = {{"url", "u"}, {"enabled", true}, {"providerType", 0}, {"apiKey", ""}};
  EXPECT_EQ(encode(record), R"({"url":"u","enabled":true,"providerType":0,"apiKey":""})");
  sortKeys(record);
  EXPECT_EQ(encode(record), R"({"apiKey":"","enabled":true,"providerType":0,"url":"u"})");
}

// Whole numbers are written without a fraction. 1e21 switches to exponent form with "+", while
// 1e-7 is written without one.
TEST(JsonEncode, WritesFloatsInShortestForm) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {{25000.0, "25000"}, {0.5, "0.5"},     {2.5, "2.5"},       {1e21, "1e+21"},
               {1e-7, "1e-7"},     {123456789.0, "123456789"}, {0.0, "0"}, {-3.25, "-3.25"}};
  for (const auto& c : cases) EXPECT_EQ(encode(Value(c.v)), c.out);
}

// parseFirst stops after the first complete value, while parse requires that the whole input be
// consumed.
TEST(JsonParse, FirstValueIgnoresTrailingText) {
  auto v = parseFirst(R"({"a":1} trailing)");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["a"], 1);
  EXPECT_FALSE(parse(R"({"a":1} trailing)").ok());
  EXPECT_FALSE(parseFirst("").ok());
}

// Each read helper returns an error that is empty on success. "URL" matches "url". A null leaves
// the target unchanged without error. 70000 is out of range for uint16_t, -1 is negative, and a
// number is not a string, so all three are errors.
TEST(JsonRead, MembersMatchIgnoringCaseAndRejectWrongTypes) {
  Value v = Value::parse(R"({"URL":"x","enabled":null,"providerType":70000,"n":-1})");
  std::string url;
  EXPECT_FALSE(readString(v, "url", url));
  EXPECT_EQ(url, "x");
  bool enabled = true;
  EXPECT_FALSE(readBool(v, "enabled", enabled));  // null leaves it alone
  EXPECT_TRUE(enabled);
  uint16_t type = 0;
  EXPECT_TRUE(readUint16(v, "providerType", type).has_value());
  EXPECT_TRUE(readUint16(v, "n", type).has_value());
  int64_t n = 0;
  EXPECT_FALSE(readInt64(v, "n", n));
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(readString(v, "n", url).has_value());
}

}  // namespace
}  // namespace qm::json
