// Signing in through the browser: StartLogin and the callback.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/app/tests/session_fixture.h"

namespace qm::app {
namespace {

// Prefix of every callback these tests send: the program's own scheme, host "callback", then the
// query.
const std::string kCallback = "orrelin-quillmere://callback?";

class LoginTest : public SessionTest {
 protected:
  // Starts an attempt and returns its state value.
  std::string startLogin() {
    // An empty argument uses the configured login page. The state is the last 32 characters of
    // loginUrl, which are the hex digits after "state=".
    auto url = app().StartLogin("")["loginUrl"].get<std::string>();
    return url.substr(url.size() - 32);
  }
};

// The login URL appends redirect_uri and a 32-hex-digit state to the page; the regex escapes the
// page's dots so they match literally. A page that already has a query gets "&" instead of "?".
// Each call opens the browser and makes a new state, while GetLoginURL keeps reporting the
// configured page.
TEST_F(LoginTest, StartLoginOpensTheLoginPageWithAFreshState) {
  makeCore();
  auto first = app().StartLogin("");
  std::string url = first["loginUrl"];
  EXPECT_TRUE(std::regex_match(
      url, std::regex(std::regex_replace(service.loginPage(), std::regex("[.]"), "\\.") +
                      "\\?redirect_uri=orrelin-quillmere://callback&state=[0-9a-f]{32}")))
      << url;
  EXPECT_EQ(json::encode(first), R"({"loggedIn":false,"loginUrl":")" +
                                     std::regex_replace(url, std::regex("&"), "\\u0026") + R"("})");

  auto second = app().StartLogin("https://other.test/login?lang=en");
  std::string other = second["loginUrl"];
  EXPECT_TRUE(other.starts_with(
      "https://other.test/login?lang=en&redirect_uri=orrelin-quillmere://callback&state="));
  EXPECT_NE(other.substr(other.size() - 32), url.substr(url.size() - 32));
  EXPECT_EQ(host.opened(), (std::vector<std::string>{url, other}));
  EXPECT_EQ(app().GetLoginURL(), service.loginPage());
}

// The query is percent-decoded with "+" read as a space: tok+en becomes "tok en" and R%2B1 becomes
// "R+1". Success overwrites the older stored login with a file of mode 0600, deletes the previous
// user's backends file, emits auth:login with the profile and shows the window.
TEST_F(LoginTest, AcceptedCallbackReplacesTheSessionAndTheBackends) {
  storeBackends();
  storeLogin({"OLD", "OLDR", auth::UserInfo{"Previous", "", "", ""}});
  makeCore();
  std::string state = startLogin();
  app().TestAuthCallback(kCallback + "access_token=tok+en&refresh_token=R%2B1&username=Ada+L" +
                         "&address=0xA&logo=https%3A%2F%2Fcdn.test%2Fa.png&state=" + state);

  EXPECT_EQ(authText(),
            R"({"access_token":"tok en","refresh_token":"R+1","user":{"username":"Ada L",)"
            R"("address":"0xA","logo":"https://cdn.test/a.png"}})"
            "\n");
  EXPECT_EQ(authMode(), 0600u);
  EXPECT_FALSE(std::filesystem::exists(backendsFile()));
  // With the backends file gone, old-model falls back to empty defaults.
  EXPECT_EQ(app().GetModelBackendConfig("old-model")["backends"]["vllm"]["url"], "");
  EXPECT_EQ(sent("auth:login"),
            std::vector<std::string>{
                R"({"accessToken":"tok en","refreshToken":"R+1","user":{"address":"0xA",)"
                R"("logo":"https://cdn.test/a.png","username":"Ada L","walletAddress":""}})"});
  EXPECT_EQ(host.windowShown, 1);
  EXPECT_TRUE(logs.contains("[AUTH] login success, token saved"));
  EXPECT_EQ(json::encode(app().GetUserInfo()),
            R"({"username":"Ada L","address":"0xA","logo":"https://cdn.test/a.png"})");
}

// A wrong, missing or truncated state, an empty access_token, a bad percent escape and a raw
// newline each give exactly one log line. Files, events and the window stay untouched.
TEST_F(LoginTest, RejectedCallbacksChangeNothing) {
  storeBackends();
  makeCore();
  std::string state = startLogin();
  std::string other = state;
  // Changes only the first character, so the state differs in one place.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string url;
    const char* line;
  } cases[] = {
      {kCallback + "access_token=T&state=" + other, "[AUTH] callback state does not match"},
      {kCallback + "access_token=T", "[AUTH] callback state does not match"},
      {kCallback + "access_token=T&state=" + state.substr(0, 31),
       "[AUTH] callback state does not match"},
      {kCallback + "refresh_token=R&access_token=&state=" + state,
       "[AUTH] missing access_token in callback"},
      {kCallback + "access_token=T%zz&state=" + state, "[AUTH] invalid callback URL: "},
      {"orrelin-quillmere://callback?access_token=T\n&state=" + state,
       "[AUTH] invalid callback URL: "},
  };
  // Discards the lines logged so far, so each case sees only its own lines.
  newLogLines();
  for (const auto& c : cases) {
    app().TestAuthCallback(c.url);
    auto lines = newLogLines();
    ASSERT_EQ(lines.size(), 1u) << c.url;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
  }
  EXPECT_FALSE(std::filesystem::exists(authFile()));
  EXPECT_TRUE(std::filesystem::exists(backendsFile()));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(host.windowShown, 0);
  EXPECT_EQ(app().GetAuthStatus()["loggedIn"], false);

  // None of them used up the attempt.
  app().TestAuthCallback(kCallback + "accessToken=T2&state=" + state);
  EXPECT_EQ(app().GetAuthStatus()["accessToken"], "T2");
}

// Each StartLogin replaces the pending state. A callback before any attempt, one with the older
// state and a repeat of the accepted one are all rejected: three mismatches, one login, and T2
// kept.
TEST_F(LoginTest, OnlyTheLatestAttemptIsAcceptedAndOnlyOnce) {
  makeCore();
  app().TestAuthCallback(kCallback + "access_token=T0&state=");  // no attempt yet
  std::string first = startLogin();
  std::string second = startLogin();
  app().TestAuthCallback(kCallback + "access_token=T1&state=" + first);
  app().TestAuthCallback(kCallback + "access_token=T2&state=" + second);
  app().TestAuthCallback(kCallback + "access_token=T3&state=" + second);
  EXPECT_EQ(sent("auth:login").size(), 1u);
  EXPECT_EQ(app().GetAuthStatus()["accessToken"], "T2");
  EXPECT_EQ(logs.count("[AUTH] callback state does not match"), 3u);
}

// Eight threads race on one state. Exactly one signs in and the other seven see a mismatch, so
// using up the state happens once.
TEST_F(LoginTest, ConcurrentCallbacksOfOneAttemptSignInOnce) {
  makeCore();
  std::string state = startLogin();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      app().TestAuthCallback(kCallback + "access_token=T" + std::to_string(i) + "&state=" + state);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent("auth:login").size(), 1u);
  EXPECT_EQ(logs.count("[AUTH] login success, token saved"), 1u);
  EXPECT_EQ(logs.count("[AUTH] callback state does not match"), 7u);
}

// A directory in place of the login file makes the save fail. The failure is logged, but the login
// still takes effect in memory and auth:login is still emitted.
TEST_F(LoginTest, UnwritableLoginFileKeepsTheLoginInMemory) {
  std::filesystem::create_directories(authFile() / "in-the-way");
  makeCore();
  std::string state = startLogin();
  app().TestAuthCallback(kCallback + "access_token=T&state=" + state);
  EXPECT_TRUE(logs.contains("[AUTH] saveAuth failed: "));
  EXPECT_EQ(sent("auth:login").size(), 1u);
  EXPECT_EQ(app().GetAuthStatus()["accessToken"], "T");
}

// Backends stored after sign-in survive Logout. The login file is deleted and the auth status is
// reset to empty tokens.
TEST_F(LoginTest, LogoutDeletesTheLoginAndKeepsTheBackends) {
  makeCore();
  std::string state = startLogin();
  app().TestAuthCallback(kCallback + "access_token=T&state=" + state);
  storeBackends();
  ASSERT_TRUE(std::filesystem::exists(authFile()));
  app().Logout();
  EXPECT_FALSE(std::filesystem::exists(authFile()));
  EXPECT_TRUE(std::filesystem::exists(backendsFile()));
  EXPECT_EQ(json::encode(app().GetAuthStatus()),
            R"({"accessToken":"","loggedIn":false,"refreshToken":""})");
  EXPECT_EQ(sent("auth:logout"), std::vector<std::string>{"{}"});
}

}  // namespace
}  // namespace qm::app
