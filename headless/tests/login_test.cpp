// Signing in as a user does, through the headless host: the login page opens
// in the "browser", the service's login page redirects to the callback, and
// the callback signs the user in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/files.h"
#include "core/base/json.h"
#include "core/config/backend_store.h"
#include "testing/browser.h"
#include "testing/env.h"
#include "testing/fake_service.h"
#include "testing/subprocess.h"

namespace qm::headless {
namespace {

// Fails the test but still returns an empty Value when a line is missing or does not parse.
json::Value nextLine(testing::Subprocess& p) {
  auto line = p.readLine();
  EXPECT_TRUE(line.has_value());
  auto v = json::parse(line.value_or("null"));
  EXPECT_TRUE(v.ok()) << *line;
  return v.ok() ? *v : json::Value();
}

TEST(HeadlessLogin, SignsInThroughTheBrowserAndTheCallback) {
  testing::TempConfigDir dir;
  testing::FakeService service;
  testing::ScopedEnv env;
  // The child inherits this variable, so its TLS trusts the fake service's certificate.
  env.set("SSL_CERT_FILE", service.caFile().c_str());
  // These values reappear below in the auth:login event and in auth.json.
  service.setLoginResult({{"access_token", "tok-1"},
                          {"refresh_token", "ref-1"},
                          {"username", "Ada Lovelace"},
                          {"address", "0xA"},
                          {"logo", "https://cdn.test/a.png"}});
  // The catalogue call (tag 3) expects displayName "grok" and providerName "xAI" from this entry.
  service.setModels(R"([{"name":"xai:grok","inputModalities":1,"inPrice":3}])");

  // The previous user's backend settings.
  std::filesystem::create_directories(dir.dir());
  // Backend settings are written beforehand so the test can check that signing in deletes the
  // file.
  config::ModelConfigs previous;
  previous["old"].Backends["vllm"] = {"http://127.0.0.1:1", false, 0, ""};
  auto backends = dir.dir() / config::kBackendsFileName;
  // writePrivateFile returns an error value that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(writePrivateFile(backends.string(), config::encodeFile(previous)));

  testing::Subprocess p({QM_HEADLESS_BINARY, "--gateway", "127.0.0.1:1", "--api", service.baseURL(),
                         "--login", service.loginPage(), "--exit-on-eof"});

  // The first line back is the open notice from openBrowser; the call's own answer follows it.
  p.write(R"({"id":1421317340,"args":[""],"tag":1})"
          "\n");
  json::Value open = nextLine(p);
  ASSERT_TRUE(open.contains("open")) << json::encode(open);
  std::string loginURL = open["open"];
  // Only the prefix is checked, because the state value changes from run to run.
  EXPECT_TRUE(loginURL.starts_with(service.loginPage() +
                                   "?redirect_uri=orrelin-quillmere://callback&state="));
  EXPECT_EQ(json::encode(nextLine(p)),
            json::encode(json::Value{{"tag", 1},
                                     {"result", {{"loggedIn", false}, {"loginUrl", loginURL}}}}));

  // The browser follows the login page to the callback address.
  auto visit = testing::visitPage(loginURL);
  // The login page answers with a redirect whose Location uses the callback scheme.
  ASSERT_EQ(visit.status, 302) << visit.error;
  ASSERT_TRUE(visit.location.starts_with("orrelin-quillmere://callback?")) << visit.location;

  // The redirect target is passed unchanged as the single argument of TestAuthCallback.
  p.write(json::encode(
              json::Value{{"id", "TestAuthCallback"}, {"args", {visit.location}}, {"tag", 2}}) +
          "\n");
  // The event comes before the answer; walletAddress is empty because the login result has none.
  EXPECT_EQ(json::encode(nextLine(p)),
            R"({"event":"auth:login","data":{"accessToken":"tok-1","refreshToken":"ref-1",)"
            R"("user":{"address":"0xA","logo":"https://cdn.test/a.png","username":"Ada Lovelace",)"
            R"("walletAddress":""}}})");
  EXPECT_EQ(json::encode(nextLine(p)), R"({"tag":2,"result":null})");

  // The tokens and user are stored as one line ending in a newline, readable only by the owner
  // (mode 0600).
  auto authFile = dir.dir() / "auth.json";
  EXPECT_EQ(readFile(authFile.string()).value_or(""),
            R"({"access_token":"tok-1","refresh_token":"ref-1","user":{"username":"Ada Lovelace",)"
            R"("address":"0xA","logo":"https://cdn.test/a.png"}})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(authFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(backends));

  // Signed in: the catalogue comes with the new token.
  service.acceptToken("tok-1");
  // Once the service accepts the token, the catalogue call must carry it, as the last recorded
  // Authorization header shows.
  p.write(R"({"id":3107005965,"args":[],"tag":3})"
          "\n");
  auto models = nextLine(p);
  ASSERT_TRUE(models["result"].is_array()) << json::encode(models);
  EXPECT_EQ(models["result"][0]["displayName"], "grok");
  EXPECT_EQ(models["result"][0]["providerName"], "xAI");
  EXPECT_EQ(service.calls().back().authorization, "Bearer tok-1");

  // End of input with --exit-on-eof ends the run with status 0.
  p.closeInput();
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace qm::headless
