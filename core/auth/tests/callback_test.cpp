#include "core/auth/callback.h"

#include <gtest/gtest.h>

#include "core/auth/login_state.h"

namespace qm::auth {
namespace {

const std::string base = "orrelin-quillmere://callback?";

TEST(Callback, ReadsEachValueByItsKeysInOrder) {
  struct Case {
    std::string query;
    std::string access, refresh, wallet;
  } cases[] = {
      {"access_token=A&refresh_token=R&wallet_address=W", "A", "R", "W"},
      {"accessToken=A&refreshToken=R&walletAddress=W", "A", "R", "W"},
      {"accessToken=B&access_token=A", "A", "", ""},      // snake case wins
      {"access_token=&accessToken=B", "B", "", ""},       // unless empty
      {"access_token=A1&access_token=A2", "A1", "", ""},  // first value counts
      {"access_token=&access_token=A2&accessToken=B", "B", "", ""},
      {"refresh_token=&refreshToken=R2&walletAddress=W2&wallet_address=", "", "R2", "W2"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto q = parseCallback(base + c.query);
    ASSERT_TRUE(q) << c.query << ": " << q.error().message;
    EXPECT_EQ(q->accessToken, c.access) << c.query;
    EXPECT_EQ(q->refreshToken, c.refresh) << c.query;
    EXPECT_EQ(q->walletAddress, c.wallet) << c.query;
  }
}

TEST(Callback, DecodesValuesAsHtmlFormsDo) {
  auto q = parseCallback(base +
                         "access_token=a+b%2Bc%2fd&username=Ada+Lovelace&address=0x%41%42"
                         "&logo=https%3A%2F%2Fcdn.test%2Fa.png&state=s%20t&other=ignored");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->accessToken, "a b+c/d");
  EXPECT_EQ(q->username, "Ada Lovelace");
  EXPECT_EQ(q->address, "0xAB");
  EXPECT_EQ(q->logo, "https://cdn.test/a.png");
  EXPECT_EQ(q->state, "s t");
}

TEST(Callback, AcceptsWhatBrowsersLeaveUnescaped) {
  auto q = parseCallback(base + "access_token=a|b{c}^`&username=Zoë Ω&logo=x[1]#frag#more");
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->accessToken, "a|b{c}^`");
  EXPECT_EQ(q->username, "Zoë Ω");
  EXPECT_EQ(q->logo, "x[1]");
  // Host and path are not examined.
  auto other = parseCallback("https://elsewhere.test/any/path?access_token=T");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->accessToken, "T");
}

TEST(Callback, RefusesTextThatIsNotAURL) {
  const std::string bad[] = {
      base + "access_token=SECRET%zz",  // bad escape
      base + "access_token=SECRET%4",   // short escape
      base + "access_token=SEC\nRET",   // control character
      std::string("orrelin-quillmere://callback?access_token=SECRET\x7f"),
      ":no-scheme?access_token=SECRET",    // empty scheme
      "https://[::1?access_token=SECRET",  // unterminated IPv6 host
  };
  for (const auto& text : bad) {
    auto q = parseCallback(text);
    ASSERT_FALSE(q) << text;
    EXPECT_FALSE(q.error().message.empty());
    EXPECT_EQ(q.error().message.find("SECRET"), std::string::npos) << q.error().message;
  }
}

TEST(LoginState, Is32LowercaseHexDigitsAndFreshEachTime) {
  auto a = generateState(), b = generateState();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& s : {*a, *b}) {
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
  }
}

TEST(LoginState, LoginURLAddsTheCallbackAndStateVerbatim) {
  EXPECT_EQ(loginURL("https://login.test/login", "00ff"),
            "https://login.test/login?redirect_uri=orrelin-quillmere://callback&state=00ff");
  EXPECT_EQ(
      loginURL("https://login.test/login?lang=en", "00ff"),
      "https://login.test/login?lang=en&redirect_uri=orrelin-quillmere://callback&state=00ff");
  EXPECT_EQ(loginURL("https://login.test/l#x?y", "1"),
            "https://login.test/l#x?y&redirect_uri=orrelin-quillmere://callback&state=1");
}

}  // namespace
}  // namespace qm::auth
