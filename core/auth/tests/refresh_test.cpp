// The session check and the refresh against the fake service over HTTPS.
#include "core/auth/refresh.h"

#include <gtest/gtest.h>

#include "core/auth/graphql.h"
#include "core/auth/session_check.h"
#include "testing/env.h"
#include "testing/fake_service.h"
#include "testing/loopback_server.h"
#include "testing/slog_capture.h"

namespace qm::auth {
namespace {

using namespace std::chrono_literals;
using slog::Level;

// Each test gets its own fake HTTPS service, its own environment overrides and its own capture of
// slog lines.
class ServiceTest : public ::testing::Test {
 protected:
  // Points SSL_CERT_FILE at the fake service's CA file, so the client accepts the fake's
  // certificate; one test unsets it to see the refusal.
  ServiceTest() { env.set("SSL_CERT_FILE", service.caFile().c_str()); }

  // Every call is answered with `reply`.
  void answerWith(testing::FakeReply reply) {
    // The lambda holds its own copy of the reply, so every call gets the same answer until the
    // script is replaced, as the loops below do for each case.
    service.setScript([reply](const testing::GqlCall&) { return reply; });
  }
  // Built from the fake's base URL in the same way as the code under test builds it, so every call
  // reaches the fake's /gql path.
  std::string endpoint() const { return graphqlEndpoint(service.baseURL()); }

  testing::FakeService service;
  testing::ScopedEnv env;
  testing::SlogCapture slogs;
};

TEST_F(ServiceTest, SessionCheckSendsTheTokenAndReadsSuccess) {
  // Only "good" is accepted, so the second check fails even though both calls reach the service.
  service.acceptToken("good");
  EXPECT_TRUE(checkSession(endpoint(), "good", 5s));
  EXPECT_FALSE(checkSession(endpoint(), "bad", 5s));
  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].contentType, "application/json");
  // No Authorization header is sent: the token travels only inside the query.
  EXPECT_EQ(calls[0].authorization, "");
  EXPECT_EQ(calls[0].body, requestBody(sessionCheckDocument("good")));
  // Neither an accepted nor a rejected token logs anything.
  EXPECT_TRUE(slogs.lines().empty());
}

TEST_F(ServiceTest, SessionCheckOutcomes) {
  // success:true wins even beside an error text and an errors array. A missing, null or
  // non-boolean success, truncated JSON or an HTML body all give false without a log line. Only a
  // non-200 status logs an Error, and a 401 stays invalid even with success:true.
  struct Case {
    testing::FakeReply reply;
    bool valid;
    std::string line;  // the Error line, if any
  } cases[] = {
      {{.body = R"({"data":{"checkSession":{"success":true,"error":""}},"errors":[1]})"}, true, ""},
      {{.body = R"({"data":{"checkSession":{"success":false,"error":"expired"}}})"}, false, ""},
      {{.body = R"({"data":{"checkSession":{}}})"}, false, ""},
      {{.body = R"({"data":null})"}, false, ""},
      {{.body = R"({"data":{"checkSession":{"success":"yes"}}})"}, false, ""},
      {{.body = R"({"data":{"checkSession":{"success":true}})"}, false, ""},
      {{.body = "<html>busy</html>"}, false, ""},
      {{.status = 401, .body = R"({"data":{"checkSession":{"success":true}}})"},
       false,
       "[AUTH] resp.StatusCode: 401"},
      {{.status = 500, .body = ""}, false, "[AUTH] resp.StatusCode: 500"},
  };
  for (const auto& c : cases) {
    // lines is the fixture's capture; clearing it for each case keeps one case's lines out of the
    // next.
    auto& lines = slogs;
    lines.clear();
    answerWith(c.reply);
    EXPECT_EQ(checkSession(endpoint(), "t", 5s), c.valid) << c.reply.body;
    if (c.line.empty()) {
      EXPECT_TRUE(lines.lines().empty()) << c.reply.body;
    } else {
      ASSERT_EQ(lines.lines().size(), 1u);
      EXPECT_EQ(lines.lines()[0].level, Level::Error);
      EXPECT_EQ(lines.lines()[0].message, c.line);
    }
  }
}

TEST_F(ServiceTest, SessionCheckGivesUpAtItsTimeLimit) {
  // The reply is delayed 3s against a 200ms limit, so the check must give up before any answer
  // arrives.
  answerWith({.body = R"({"data":{"checkSession":{"success":true}}})", .delay = 3s});
  EXPECT_FALSE(checkSession(endpoint(), "t", 200ms));
  // The error names the operation as Post and then the quoted URL, the form the client uses for
  // every transport error.
  EXPECT_TRUE(
      slogs.contains(Level::Error, "[AUTH] checkSession error: Post \"" + endpoint() + "\": "));
  EXPECT_TRUE(slogs.contains(Level::Error, "timed out"));
}

TEST_F(ServiceTest, SessionCheckRefusesAnUntrustedCertificate) {
  env.set("SSL_CERT_FILE", nullptr);  // the system roots do not know the test CA
  service.acceptToken("good");
  EXPECT_FALSE(checkSession(endpoint(), "good", 5s));
  EXPECT_TRUE(slogs.contains(Level::Error, "[AUTH] checkSession error: "));
  // No call is recorded, because the TLS handshake fails before any request reaches the fake.
  EXPECT_TRUE(service.calls().empty());
}

TEST(RefreshAnswer, Decodes) {
  struct Case {
    const char* body;
    bool ok;
    bool success;
    const char* token;
    const char* refresh;
    // nullopt means userInfo was absent or null; an empty string means an object without a name.
    std::optional<std::string> name;
  } cases[] = {
      {R"({"data":{"refreshToken":{"success":true,"token":"T","refreshToken":"R","address":"a",)"
       R"("error":"","userInfo":{"name":"Ada"}}}})",
       true, true, "T", "R", "Ada"},
      {R"({"data":{"refreshToken":{"success":true,"token":"T","userInfo":null}}})", true, true, "T",
       "", std::nullopt},
      {R"({"data":{"refreshToken":{"success":true,"token":"T","userInfo":{}}}})", true, true, "T",
       "", ""},
      {R"({"data":{"refreshToken":null}})", true, false, "", "", std::nullopt},
      {R"({})", true, false, "", "", std::nullopt},
      {R"({"data":{"refreshToken":{"success":1}}})", false, false, "", "", std::nullopt},
      {R"({"data":{"refreshToken":{"token":["T"]}}})", false, false, "", "", std::nullopt},
      {R"({"data":{"refreshToken":{"userInfo":"Ada"}}})", false, false, "", "", std::nullopt},
      {R"({"data":{"refreshToken":{"userInfo":{"name":7}}}})", false, false, "", "", std::nullopt},
      {R"({"data":[]})", false, false, "", "", std::nullopt},
      {R"({"data":{}} {})", false, false, "", "", std::nullopt},
  };
  // A wrong type anywhere, or a second value after the first, fails decoding. A null refreshToken
  // or an empty object decodes with success false.
  for (const auto& c : cases) {
    auto a = decodeRefreshAnswer(c.body);
    ASSERT_EQ(a.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(a->success, c.success) << c.body;
    EXPECT_EQ(a->token, c.token) << c.body;
    EXPECT_EQ(a->refreshToken, c.refresh) << c.body;
    EXPECT_EQ(a->userName, c.name) << c.body;
  }
}

TEST_F(ServiceTest, RefreshOutcomes) {
  const std::string okBody =
      R"({"data":{"refreshToken":{"success":true,"token":"NEW","refreshToken":"R2"}}})";
  // A refresh succeeds only when success is true and the token is non-empty. The status is logged
  // but otherwise ignored, and a body that is not JSON logs a parse error.
  struct Case {
    testing::FakeReply reply;
    bool refreshed;
    std::vector<std::string> lines;  // after the two request lines
  } cases[] = {
      {{.body = okBody}, true, {"[AUTH] refreshToken response: status=200"}},
      // The body decides, whatever the status.
      {{.status = 500, .body = okBody}, true, {"[AUTH] refreshToken response: status=500"}},
      {{.body = R"({"data":{"refreshToken":{"success":false,"token":"","error":"revoked"}}})"},
       false,
       {"[AUTH] refreshToken response: status=200",
        "[AUTH] refreshToken failed: success=false tokenEmpty=true error=revoked"}},
      {{.body = R"({"data":{"refreshToken":{"success":true,"token":""}}})"},
       false,
       {"[AUTH] refreshToken response: status=200",
        "[AUTH] refreshToken failed: success=true tokenEmpty=true error="}},
      {{.body = R"({"data":{"refreshToken":{"success":false,"token":"T"}}})"},
       false,
       {"[AUTH] refreshToken response: status=200",
        "[AUTH] refreshToken failed: success=false tokenEmpty=false error="}},
      {{.status = 502, .body = "Bad Gateway"},
       false,
       {"[AUTH] refreshToken response: status=502",
        "[AUTH] refreshToken parse error: invalid JSON"}},
  };
  for (const auto& c : cases) {
    auto& lines = slogs;
    lines.clear();
    answerWith(c.reply);
    // "old-refresh" is 11 characters, which the first log line reports as tokenLen=11.
    auto answer = requestRefresh(endpoint(), "old-refresh", 5s);
    EXPECT_EQ(answer.has_value(), c.refreshed) << c.reply.body;
    if (answer) {
      EXPECT_EQ(answer->token, "NEW");
    }
    auto got = lines.messages();
    // Every outcome logs the two request lines first, then the lines listed for its case.
    ASSERT_EQ(got.size(), 2 + c.lines.size()) << c.reply.body;
    EXPECT_EQ(got[0], "[AUTH] tryRefreshToken: tokenLen=11");
    EXPECT_EQ(got[1], "[AUTH] refreshToken request: " + endpoint());
    // Only prefixes are compared, so text after the expected start of a line may vary.
    for (size_t i = 0; i < c.lines.size(); ++i)
      EXPECT_TRUE(got[2 + i].starts_with(c.lines[i])) << got[2 + i];
  }
  // What went out: the refresh token, in the mutation, without authorisation.
  auto call = service.calls().back();
  // Only the last case's call is inspected, since every case sends the same request.
  EXPECT_EQ(call.field(), "refreshToken");
  EXPECT_EQ(call.arg("refreshToken"), "old-refresh");
  EXPECT_EQ(call.operation->type, "mutation");
  EXPECT_EQ(call.authorization, "");
}

TEST_F(ServiceTest, RefreshThatCannotReachTheServiceLogsTheError) {
  // Nothing listens on an unused local port, so the request gets no answer at all.
  std::string closed = "https://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/gql";
  EXPECT_FALSE(requestRefresh(closed, "rt", 5s));
  EXPECT_TRUE(slogs.contains(Level::Error, "[AUTH] refreshToken error: Post \"" + closed + "\": "));
  // No response line is logged when no answer came back.
  EXPECT_EQ(slogs.count("refreshToken response"), 0u);
}

}  // namespace
}  // namespace qm::auth
