/*
 * Tests that graphqlString quotes text as a string literal, escaping quotes, backslashes and
 * control characters, and that the session-check and refresh documents built around a token each
 * stay a single operation. A GraphQL reader parses those documents back, and the argument it finds
 * must equal the original token.
 */
#include "core/auth/graphql.h"

#include <gtest/gtest.h>

#include "testing/graphql_reader.h"

namespace qm::auth {
namespace {

TEST(GraphqlString, EscapesQuoteBackslashAndControlCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"eyJhbGciOi.J9-_=+/", R"("eyJhbGciOi.J9-_=+/")"},  // token punctuation stays
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {R"(\")", R"("\\\"")"},
      {"a\nb\rc\td", R"("a\u000ab\u000dc\u0009d")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f é", "\"\x7f é\""},  // DEL and non-ASCII are not escaped
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(graphqlString(c.in), c.out) << c.in;
}

TEST(GraphqlDocuments, AreTheExpectedSingleLineOperations) {
  EXPECT_EQ(sessionCheckDocument("tok"), R"(query { checkSession(token: "tok") { success } })");
  EXPECT_EQ(refreshDocument("rt"),
            R"(mutation { refreshToken(refreshToken: "rt") { success token refreshToken )"
            R"(address error userInfo { name } } })");
  EXPECT_EQ(requestBody(sessionCheckDocument("a<b")),
            R"({"query":"query { checkSession(token: \"a\u003cb\") { success } }"})");
  // The path /gql is appended after the port.
  EXPECT_EQ(graphqlEndpoint("https://api.test:88"), "https://api.test:88/gql");
}

// Whatever the token holds, a GraphQL reader sees one operation whose
// argument is exactly the token.
TEST(GraphqlDocuments, HostileTokensStayInsideTheirString) {
  // The first token tries to close its string and append a second operation; the test passes only
  // if it stays one argument value.
  const std::string tokens[] = {
      R"(x") { success } } mutation { logout { ok } } #)",
      R"(\\\"\)",
      "line1\nline2\r\n\t\x01\x1b",
      R"(\u0022)",
      "ünïcödé ✓",
  };
  for (const auto& token : tokens) {
    std::string error;
    auto check = testing::readGraphql(sessionCheckDocument(token), &error);
    ASSERT_TRUE(check) << error;
    EXPECT_EQ(check->type, "query");
    EXPECT_EQ(check->field, "checkSession");
    EXPECT_EQ(check->args.at("token"), token);
    EXPECT_EQ(check->selection, "success");

    auto refresh = testing::readGraphql(refreshDocument(token), &error);
    ASSERT_TRUE(refresh) << error;
    EXPECT_EQ(refresh->type, "mutation");
    EXPECT_EQ(refresh->args.at("refreshToken"), token);
    EXPECT_EQ(refresh->selection, "success token refreshToken address error userInfo { name }");
  }
}

}  // namespace
}  // namespace qm::auth
