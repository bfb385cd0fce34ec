#include "core/auth/stored_login.h"

#include <gtest/gtest.h>

namespace qm::auth {
namespace {

TEST(StoredLogin, WritesOneLineInFieldOrder) {
  // "a<t>&" exercises the escapes for HTML-sensitive characters.
  StoredLogin full{"a<t>&", "r", UserInfo{"Ada", "0xA", "https://l/a.png", "0xW"}};
  EXPECT_EQ(encodeStoredLogin(full),
            R"({"access_token":"a\u003ct\u003e\u0026","refresh_token":"r","user":)"
            R"({"username":"Ada","address":"0xA","logo":"https://l/a.png","walletAddress":"0xW"}})"
            "\n");
  // Only the empty walletAddress is dropped; the empty address and logo are still written.
  StoredLogin noWallet{"a", "", UserInfo{"Ada", "", "", ""}};
  EXPECT_EQ(
      encodeStoredLogin(noWallet),
      R"({"access_token":"a","refresh_token":"","user":{"username":"Ada","address":"","logo":""}})"
      "\n");
  EXPECT_EQ(encodeStoredLogin({"a", "r", std::nullopt}),
            R"({"access_token":"a","refresh_token":"r","user":null})"
            "\n");
}

TEST(StoredLogin, ReadsBackWhatItWrote) {
  for (const StoredLogin& login :
       {StoredLogin{"a\"\\\n", "r", UserInfo{"Ada", "x", "y", ""}},
        StoredLogin{"a", "", std::nullopt}, StoredLogin{"", "", UserInfo{"", "", "", "w"}}}) {
    auto back = decodeStoredLogin(encodeStoredLogin(login));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->AccessToken, login.AccessToken);
    EXPECT_EQ(back->RefreshToken, login.RefreshToken);
    EXPECT_EQ(back->User, login.User);
  }
}

TEST(StoredLogin, DecodesAsATypedReaderDoes) {
  struct Case {
    const char* text;
    bool ok;
    const char* access;
    bool hasUser;
  } cases[] = {
      {R"({"access_token":"a","extra":[1,2],"user":{"username":"u","age":3}})", true, "a", true},
      {R"({"ACCESS_TOKEN":"a"})", true, "a", false},  // names match regardless of case
      {R"({"access_token":"a"} trailing text)", true, "a", false},  // the first value is read
      {R"({"user":null})", true, "", false},
      {"null", true, "", false},
      {R"({"access_token":5})", false, "", false},
      {R"({"access_token":"a","user":"Ada"})", false, "", false},
      {R"({"user":{"walletAddress":true}})", false, "", false},
      {R"([])", false, "", false},
      {R"({"access_token":"a")", false, "", false},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    auto login = decodeStoredLogin(c.text);
    EXPECT_EQ(login.ok(), c.ok) << c.text;
    // Skips the field checks when either side failed; a mismatch in ok has already been reported
    // above.
    if (!login.ok() || !c.ok) continue;
    EXPECT_EQ(login->AccessToken, c.access) << c.text;
    EXPECT_EQ(login->User.has_value(), c.hasUser) << c.text;
  }
}

TEST(StoredLogin, DecodeErrorsDoNotQuoteTheFile) {
  // Covers an unterminated string and an unquoted value; neither error message may contain any
  // part of the token.
  auto login = decodeStoredLogin(R"({"access_token":"SECRET-TOKEN)");
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().message.find("SECRET"), std::string::npos) << login.error().message;
  auto bad = decodeStoredLogin(R"({"access_token":SECRETTOKEN})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("SECRET"), std::string::npos) << bad.error().message;
}

}  // namespace
}  // namespace qm::auth
