// Signing in as a person does: the page asks for the login, the login page
// opens in the default browser, the service sends the browser on to our
// scheme, and the desktop starts the program a second time with the
// callback, which reaches the running window.
#include <gtest/gtest.h>

#include "shell/tests/shell_fixture.h"
#include "testing/browser.h"
#include "testing/eventually.h"
#include "testing/fake_service.h"

namespace qm::shell::testing {
namespace {

class LoginTest : public ShellTest {};

TEST_F(LoginTest, SignsInThroughTheBrowserAndASecondStart) {
  qm::testing::FakeService service;
  env.set("SSL_CERT_FILE", service.caFile().c_str());
  env.set("QUILLMERE_API_URL", service.baseURL().c_str());
  env.set("QUILLMERE_LOGIN_URL", service.loginPage().c_str());
  service.setLoginResult(
      {{"access_token", "tok-1"}, {"refresh_token", "ref-1"}, {"username", "Ada Lovelace"}});
  auto browser = installFakeBrowser();
  auto driver = startDriven();
  driver->waitFor("return document.getElementById('signed-in')?.textContent === 'no'");

  driver->execute("document.getElementById('sign-in').click()");
  std::string loginURL;
  ASSERT_TRUE(qm::testing::eventually(
      [&] {
        loginURL = readText(browser);
        return !loginURL.empty();
      },
      std::chrono::seconds(20)));
  loginURL.pop_back();  // the newline
  ASSERT_TRUE(loginURL.starts_with(service.loginPage() + "?redirect_uri=")) << loginURL;

  auto visit = qm::testing::visitPage(loginURL);
  ASSERT_EQ(visit.status, 302) << visit.error;
  ASSERT_TRUE(visit.location.starts_with("orrelin-quillmere://callback?")) << visit.location;

  EXPECT_EQ(secondStart({visit.location}), 0);
  EXPECT_TRUE(driver->waitForLog("[AUTH] login success, token saved"));
  // The event reached the page, which asked again and shows the user.
  EXPECT_TRUE(driver
                  ->waitFor("return document.getElementById('events').textContent"
                            ".includes('auth:login {\"accessToken\":\"tok-1\"')")
                  .get<bool>());
  EXPECT_EQ(driver->waitFor("return document.getElementById('signed-in').textContent === "
                            "'yes (Ada Lovelace)'"),
            true);
  EXPECT_TRUE(std::filesystem::exists(configDir() / "auth.json"));
}

}  // namespace
}  // namespace qm::shell::testing
