// No token ever reaches a log line, on either channel, whatever happens to
// the session: startup refresh, catalogue, failed refreshes, timeouts,
// rejected and accepted callbacks, sign-out.
#include <gtest/gtest.h>

#include "core/app/tests/session_fixture.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

TEST_F(SessionTest, NoTokenReachesAnyLogLine) {
  const std::vector<std::string> secrets = {
      "SECRET-ACCESS-1",   "SECRET-REFRESH-1", "SECRET-ACCESS-2",
      "SECRET-REFRESH-2",  "SECRET-ACCESS-3",  "SECRET-LOGIN-4",
      "SECRET-LREFRESH-4", "SECRET-BAD-5",     "SECRET-WRONG-6"};
  const std::string models =
      R"([{"name":"meta:llama","providerId":1,"providerType":1,"modelId":"l","uri":"u",)"
      R"("inputModalities":1,"contextLength":8,"inPrice":1,"cachedPrice":0,"outPrice":1,)"
      R"("isActive":true,"createdAt":5}])";

  // Startup with an expired token: refreshed.
  storeLogin({"SECRET-ACCESS-1", "SECRET-REFRESH-1", auth::UserInfo{"Ada", "", "", ""}});
  service.grantRefresh("SECRET-REFRESH-1", {"SECRET-ACCESS-2", "SECRET-REFRESH-2", "Ada"});
  service.setModels(models);
  makeCore();
  app().setServiceTimeLimits({.check = 300ms, .refresh = 5s, .catalogue = 5s});
  ASSERT_TRUE(app().startup());
  ASSERT_TRUE(app().GetModels().is_array());

  // Refresh answers that do not decode, or that say no, or never come; the
  // failed checks echo the token.
  auto refreshAnswers = [&](std::optional<testing::FakeReply> refresh) {
    service.setScript([refresh](const testing::GqlCall& call) -> std::optional<testing::FakeReply> {
      if (call.field() == "checkSession")
        return testing::FakeReply{.status = 401, .body = R"({"token":"SECRET-ACCESS-2"})"};
      return call.field() == "refreshToken" ? refresh : std::nullopt;
    });
  };
  const testing::FakeReply failures[] = {
      {.body = R"({"data":{"refreshToken":{"success":true,"token":"SECRET-ACCESS-3)"},
      {.body = R"({"data":{"refreshToken":{"token":SECRET-ACCESS-3}}})"},
      {.status = 500,
       .body = R"({"data":{"refreshToken":{"success":false,"token":"SECRET-ACCESS-3"}}})"},
  };
  for (const auto& reply : failures) {
    refreshAnswers(reply);
    EXPECT_EQ(app().GetModels(), nullptr) << reply.body;
  }
  refreshAnswers(testing::FakeReply{.body = "{}", .delay = 5s});
  app().setServiceTimeLimits({.check = 300ms, .refresh = 300ms, .catalogue = 300ms});
  EXPECT_EQ(json::encode(app().CheckAuth()), R"({"reason":"session expired","valid":false})");

  // Sign in again, with rejected callbacks on the way.
  service.setScript(nullptr);
  std::string url = app().StartLogin("")["loginUrl"];
  std::string state = url.substr(url.size() - 32);
  app().TestAuthCallback("orrelin-quillmere://callback?access_token=SECRET-BAD-5%zz&state=" +
                         state);
  app().TestAuthCallback("orrelin-quillmere://callback?access_token=SECRET-WRONG-6&state=x");
  app().TestAuthCallback(
      "orrelin-quillmere://callback?access_token=SECRET-LOGIN-4"
      "&refresh_token=SECRET-LREFRESH-4&state=" +
      state);
  service.acceptToken("SECRET-LOGIN-4");
  EXPECT_EQ(json::encode(app().CheckAuth()), R"({"valid":true})");
  app().Logout();

  // Every path above wrote lines; none of them holds a token.
  auto standard = logs.lines();
  auto structured = slogs.messages();
  EXPECT_GE(standard.size(), 6u);
  EXPECT_GE(structured.size(), 12u);
  for (const auto* channel : {&standard, &structured})
    for (const auto& line : *channel)
      for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  // The paths did run.
  EXPECT_TRUE(slogs.contains(slog::Level::Info, "[AUTH] token refreshed successfully"));
  EXPECT_TRUE(slogs.contains(slog::Level::Error, "[AUTH] refreshToken parse error: "));
  EXPECT_TRUE(slogs.contains(slog::Level::Error, "[AUTH] refreshToken failed: "));
  EXPECT_TRUE(slogs.contains(slog::Level::Error, "[AUTH] refreshToken error: "));
  EXPECT_TRUE(logs.contains("[AUTH] invalid callback URL: "));
  EXPECT_TRUE(logs.contains("[AUTH] login success, token saved"));
}

}  // namespace
}  // namespace qm::app
