// The stored login, the session check and the refresh as the App uses them:
// at startup, in CheckAuth and before the catalogue.
#include <gtest/gtest.h>

#include "core/app/tests/session_fixture.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using auth::StoredLogin;
using auth::UserInfo;
using slog::Level;

// Stored profile: username, address, logo and wallet address, in the order the refresh events
// print them.
const UserInfo ada{"Ada", "0xA", "https://cdn.test/ada.png", "0xW"};

// Each case gets its own folder, service and host, so nothing carries over. The expected fields
// list the service calls in order: no login makes none; a valid token makes one check; an invalid
// token is checked and then refreshed. When that refresh fails, startup returns false, emits one
// logout, deletes the file and never starts the tray or the URL handler.
TEST_F(SessionTest, StartupFollowsTheStoredSession) {
  struct Case {
    const char* name;
    bool stored, valid, refreshable;
    bool startupCompletes;
    std::vector<std::string> fields;  // the service's calls, in order
    const char* line;                 // on the standard channel
    const char* accessAfter;
  } cases[] = {
      {"no login", false, false, false, true, {}, "[AUTH] startup complete: loggedIn=false", ""},
      {"valid",
       true,
       true,
       false,
       true,
       {"checkSession"},
       "[AUTH] startup complete: loggedIn=true",
       "A1"},
      {"refreshed",
       true,
       false,
       true,
       true,
       {"checkSession", "refreshToken"},
       "[AUTH] token refreshed on startup",
       "A2"},
      {"expired",
       true,
       false,
       false,
       false,
       {"checkSession", "refreshToken"},
       "[AUTH] token expired and refresh failed, clearing state",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempConfigDir scratch;  // a fresh folder per case
    testing::FakeService fresh;
    // Points TLS at this case's own service CA.
    env.set("SSL_CERT_FILE", fresh.caFile().c_str());
    testing::FakeHost freshHost;
    // Discards earlier lines, so the search below sees only this case.
    newLogLines();
    if (c.stored) {
      std::filesystem::create_directories(scratch.dir());
      ASSERT_FALSE(writePrivateFile((scratch.dir() / "auth.json").string(),
                                    auth::encodeStoredLogin({"A1", "R1", ada})));
    }
    if (c.valid) fresh.acceptToken("A1");
    // The grant gives A2 with an empty refresh token and no name.
    if (c.refreshable) fresh.grantRefresh("R1", {"A2", "", std::nullopt});
    std::vector<std::string> logouts;
    {
      // Scoped, so this Core is destroyed before the service's recorded calls are read.
      Core local(freshHost, Endpoints{"gw.test:19000", fresh.baseURL(), fresh.loginPage()});
      local.events.attach([&](std::string_view name, const json::Value&) {
        if (name == kEventAuthLogout) logouts.emplace_back(name);
      });
      EXPECT_EQ(local.app.startup(), c.startupCompletes);
      EXPECT_EQ(local.app.GetAuthStatus()["accessToken"], c.accessAfter);
    }
    std::vector<std::string> fields;
    for (const auto& call : fresh.calls()) fields.push_back(call.field());
    EXPECT_EQ(fields, c.fields);
    auto lines = newLogLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
    EXPECT_EQ(freshHost.trayStarted, c.startupCompletes ? 1 : 0);
    EXPECT_EQ(freshHost.urlHandlerRegistered, c.startupCompletes ? 1 : 0);
    EXPECT_EQ(logouts.size(), c.startupCompletes ? 0u : 1u);
    // The login file remains only when one was stored and startup completed.
    EXPECT_EQ(std::filesystem::exists(scratch.dir() / "auth.json"), c.stored && c.startupCompletes);
  }
}

// A valid stored login without a profile signs in, but emits no auth:login, and GetUserInfo is
// null.
TEST_F(SessionTest, LoadedLoginAnnouncesOnlyAProfile) {
  // Tokens without a profile: signed in, nothing announced.
  storeLogin({"A1", "R1", std::nullopt});
  service.acceptToken("A1");
  makeCore();
  ASSERT_TRUE(app().startup());
  EXPECT_TRUE(sent("auth:login").empty());
  EXPECT_EQ(json::encode(app().GetAuthStatus()),
            R"({"accessToken":"A1","loggedIn":true,"refreshToken":"R1"})");
  EXPECT_EQ(app().GetUserInfo(), nullptr);
}

// A profile with empty tokens is announced and shown as the user, yet loggedIn stays false and the
// service is never called.
TEST_F(SessionTest, ProfileWithoutTokenIsAnnouncedButSignedOut) {
  storeLogin({"", "", UserInfo{"Ada", "0xA", "L", ""}});
  makeCore();
  ASSERT_TRUE(app().startup());
  EXPECT_EQ(sent("auth:login"),
            std::vector<std::string>{
                R"({"accessToken":"","refreshToken":"","user":)"
                R"({"address":"0xA","logo":"L","username":"Ada","walletAddress":""}})"});
  EXPECT_EQ(json::encode(app().GetAuthStatus()),
            R"({"accessToken":"","loggedIn":false,"refreshToken":"",)"
            R"("user":{"username":"Ada","address":"0xA","logo":"L"}})");
  EXPECT_EQ(json::encode(app().GetUserInfo()), R"({"username":"Ada","address":"0xA","logo":"L"})");
  EXPECT_TRUE(service.calls().empty());
}

// A login file whose access_token is a number is neither loaded, rewritten nor deleted. Startup
// still completes with only one [AUTH] line.
TEST_F(SessionTest, UnreadableLoginFileIsLeftAlone) {
  storeAuthText(R"({"access_token":42})");
  makeCore();
  ASSERT_TRUE(app().startup());
  EXPECT_EQ(json::encode(app().GetAuthStatus()),
            R"({"accessToken":"","loggedIn":false,"refreshToken":""})");
  EXPECT_EQ(authText(), R"({"access_token":42})");
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(logs.count("[AUTH]"), 1u);  // only "startup complete"
  EXPECT_TRUE(service.calls().empty());
}

// Shows how a refresh merges into the stored login. A new refresh token replaces R1, and an empty
// one keeps it. A new name replaces only the username of an existing profile, or creates a profile
// whose other fields are empty. No name and no profile leave user null. Each case rewrites
// auth.json in the shared folder first.
TEST_F(SessionTest, RefreshAnswersUpdateTheSession) {
  struct Case {
    const char* name;
    std::optional<UserInfo> stored;
    testing::FakeService::Grant grant;
    StoredLogin after;
    const char* event;
  } cases[] = {
      {"new tokens and name",
       ada,
       {"N", "R2", "Grace"},
       {"N", "R2", UserInfo{"Grace", "0xA", "https://cdn.test/ada.png", "0xW"}},
       R"({"accessToken":"N","refreshToken":"R2","user":{"username":"Grace","address":"0xA",)"
       R"("logo":"https://cdn.test/ada.png","walletAddress":"0xW"}})"},
      {"token only",
       ada,
       {"N", "", std::nullopt},
       {"N", "R1", ada},
       R"({"accessToken":"N","refreshToken":"R1","user":{"username":"Ada","address":"0xA",)"
       R"("logo":"https://cdn.test/ada.png","walletAddress":"0xW"}})"},
      {"name without a profile",
       std::nullopt,
       {"N", "", "Grace"},
       {"N", "R1", UserInfo{"Grace", "", "", ""}},
       R"({"accessToken":"N","refreshToken":"R1","user":{"username":"Grace","address":"","logo":""}})"},
      {"no profile at all",
       std::nullopt,
       {"N", "", std::nullopt},
       {"N", "R1", std::nullopt},
       R"({"accessToken":"N","refreshToken":"R1","user":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeService fresh;
    env.set("SSL_CERT_FILE", fresh.caFile().c_str());
    storeLogin({"A1", "R1", c.stored});
    fresh.grantRefresh("R1", c.grant);
    std::vector<std::string> logins;
    Core local(host, Endpoints{"gw.test:19000", fresh.baseURL(), fresh.loginPage()});
    local.events.attach([&](std::string_view name, const json::Value& payload) {
      if (name == kEventAuthLogin) logins.push_back(json::encode(payload));
    });
    local.app.startup();  // A1 is not valid: refreshed here
    EXPECT_EQ(authText(), auth::encodeStoredLogin(c.after));
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins.back(), c.event);
    EXPECT_TRUE(slogs.contains(Level::Info, "[AUTH] token refreshed successfully"));
  }
}

// Calls accumulate: 0 while signed out, 1 for a valid check, 3 after a check plus a refresh, and 5
// after another check plus a failed refresh.
TEST_F(SessionTest, CheckAuthOutcomes) {
  makeCore();
  // Signed out: no request.
  EXPECT_EQ(json::encode(app().CheckAuth()), R"({"reason":"not logged in","valid":false})");
  EXPECT_TRUE(service.calls().empty());

  // Through a login callback, then valid: one request.
  auto url = app().StartLogin("")["loginUrl"].get<std::string>();
  app().TestAuthCallback("orrelin-quillmere://callback?access_token=A1&refresh_token=R1&state=" +
                         url.substr(url.size() - 32));
  service.acceptToken("A1");
  EXPECT_EQ(json::encode(app().CheckAuth()), R"({"valid":true})");
  EXPECT_EQ(service.calls().size(), 1u);

  // Expired, refreshed: two more, still signed in with the new token.
  service.setScript([](const testing::GqlCall& call) -> std::optional<testing::FakeReply> {
    if (call.field() == "checkSession" && call.arg("token") == "A1")
      return testing::FakeReply{.body = R"({"data":{"checkSession":{"success":false}}})"};
    return std::nullopt;
  });
  service.grantRefresh("R1", {"A2", "", std::nullopt});
  EXPECT_EQ(json::encode(app().CheckAuth()), R"({"valid":true})");
  EXPECT_EQ(service.calls().size(), 3u);
  EXPECT_EQ(app().GetAuthStatus()["accessToken"], "A2");

  // Expired and not refreshable: signed out, file gone, "auth:logout".
  service.setScript([](const testing::GqlCall&) {
    return std::optional(testing::FakeReply{.status = 500, .body = "down"});
  });
  EXPECT_EQ(json::encode(app().CheckAuth()), R"({"reason":"session expired","valid":false})");
  EXPECT_EQ(service.calls().size(), 5u);
  // In CheckAuth, a failed refresh signs out: the file is deleted and one auth:logout is emitted.
  EXPECT_FALSE(std::filesystem::exists(authFile()));
  EXPECT_EQ(sent("auth:logout").size(), 1u);
  EXPECT_EQ(app().GetAuthStatus()["loggedIn"], false);
}

// With an empty refresh token, no refresh request is sent and startup returns false.
TEST_F(SessionTest, RefreshWithoutRefreshTokenSendsNothing) {
  storeLogin({"A1", "", std::nullopt});
  makeCore();
  EXPECT_FALSE(app().startup());
  EXPECT_EQ(service.count("refreshToken"), 0u);
  EXPECT_TRUE(slogs.contains(Level::Error, "[AUTH] tryRefreshToken: no refreshToken"));
}

// The check answers "valid", but only after 5 s, past the 200 ms limit, so it counts as failed and
// startup refreshes to A2.
TEST_F(SessionTest, SlowSessionCheckCountsAsFailedAndIsRefreshed) {
  storeLogin({"A1", "R1", std::nullopt});
  service.acceptToken("A1");
  service.grantRefresh("R1", {"A2", "", std::nullopt});
  service.setScript([](const testing::GqlCall& call) -> std::optional<testing::FakeReply> {
    if (call.field() != "checkSession") return std::nullopt;
    return testing::FakeReply{.body = R"({"data":{"checkSession":{"success":true}}})", .delay = 5s};
  });
  makeCore();
  app().setServiceTimeLimits({.check = 200ms, .refresh = 5s, .catalogue = 5s});
  EXPECT_TRUE(app().startup());
  EXPECT_TRUE(slogs.contains(Level::Error, "[AUTH] checkSession error: "));
  EXPECT_EQ(app().GetAuthStatus()["accessToken"], "A2");
}

// GetModels checks the session before fetching. When signed out, it returns null without any
// request or structured log line. When signed in, the catalogue request carries a bearer token.
// The entry "openai:gpt-4o" is shown as displayName "gpt-4o" with provider "OpenAI", and
// inputModalities 3 becomes Text and Image.
TEST_F(SessionTest, GetModelsChecksTheSessionFirst) {
  const std::string models =
      R"([{"name":"openai:gpt-4o","providerId":1,"providerType":1,"modelId":"g","uri":"u",)"
      R"("inputModalities":3,"contextLength":8,"inPrice":25000,"cachedPrice":0,"outPrice":1,)"
      R"("isActive":true,"createdAt":5}])";
  service.setModels(models);
  makeCore();
  // Signed out: null, nothing sent, nothing logged.
  EXPECT_EQ(app().GetModels(), nullptr);
  EXPECT_TRUE(service.calls().empty());
  EXPECT_TRUE(slogs.lines().empty());

  storeLogin({"A1", "R1", std::nullopt});
  service.acceptToken("A1");
  // A second makeCore replaces the first Core, which now loads the stored login.
  makeCore();
  app().startup();
  EXPECT_EQ(json::encode(app().GetModels()),
            R"([{"id":1,"name":"openai:gpt-4o","displayName":"gpt-4o","providerName":"OpenAI",)"
            R"("modelID":"g","owner":"","providerID":1,"inputModalities":["Text","Image"],)"
            R"("contextLength":8,"inPrice":25000,"cachedPrice":0,"outPrice":1,"isActive":true,)"
            R"("createdAt":5,"providerType":1,"uri":"u","apiKeys":null}])");
  EXPECT_EQ(service.calls().back().authorization, "Bearer A1");
  // Two checks: one at startup and one before the catalogue.
  EXPECT_EQ(service.count("checkSession"), 2u);  // startup and GetModels

  // An expired token is refreshed and the new one fetches the list.
  service.setScript([](const testing::GqlCall& call) -> std::optional<testing::FakeReply> {
    if (call.field() == "checkSession" && call.arg("token") == "A1")
      return testing::FakeReply{.body = R"({"data":{"checkSession":{"success":false}}})"};
    return std::nullopt;
  });
  service.grantRefresh("R1", {"A2", "", std::nullopt});
  EXPECT_TRUE(app().GetModels().is_array());
  EXPECT_EQ(service.calls().back().authorization, "Bearer A2");

  // A refused refresh gives null but keeps the session.
  service.setScript([](const testing::GqlCall& call) -> std::optional<testing::FakeReply> {
    // Only the catalogue field falls through; the check and the refresh both get 503.
    if (call.field() == "edge_models") return std::nullopt;
    return testing::FakeReply{.status = 503, .body = "maintenance"};
  });
  EXPECT_EQ(app().GetModels(), nullptr);
  // Unlike CheckAuth, a failed refresh here returns null but keeps the session and the login file.
  EXPECT_TRUE(slogs.contains(Level::Error, "GetModels: session expired and refresh failed"));
  EXPECT_EQ(app().GetAuthStatus()["loggedIn"], true);
  EXPECT_TRUE(std::filesystem::exists(authFile()));
}

}  // namespace
}  // namespace qm::app
