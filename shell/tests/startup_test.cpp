// A stored login that can be neither confirmed nor refreshed ends the
// startup sequence early: signed out, no tray, no URL handler; callbacks
// still come in through a second start.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "shell/tests/fake_watcher.h"
#include "shell/tests/shell_fixture.h"
#include "testing/fake_service.h"

namespace qm::shell::testing {
namespace {

class StartupTest : public ShellTest {};

TEST_F(StartupTest, ExpiredSessionEndsStartupEarly) {
  qm::testing::FakeService service;  // knows neither the token nor the refresh token
  env.set("SSL_CERT_FILE", service.caFile().c_str());
  env.set("QUILLMERE_API_URL", service.baseURL().c_str());
  std::filesystem::create_directories(configDir());
  std::ofstream(configDir() / "auth.json")
      << R"({"access_token":"old","refresh_token":"stale","user":{"username":"Ada"}})";
  FakeWatcher watcher;

  auto app = start({"orrelin-quillmere://callback?access_token=t&state=launch-arg"});
  ASSERT_TRUE(app->waitForLog("[AUTH] token expired and refresh failed, clearing state"))
      << app->log();
  EXPECT_EQ(service.count("checkSession"), 1u);
  EXPECT_EQ(service.count("refreshToken"), 1u);

  // Once a second start has been dealt with, the first start's own
  // arguments would have been long since: they found no URL handler.
  EXPECT_EQ(secondStart({"orrelin-quillmere://callback?no-token"}), 0);
  EXPECT_TRUE(app->waitForLog("[AUTH] missing access_token in callback"));
  std::string log = app->log();
  EXPECT_EQ(log.find("callback state does not match"), std::string::npos) << log;
  EXPECT_EQ(log.find("[TRAY]"), std::string::npos) << log;
  EXPECT_EQ(log.find("[AUTH] startup complete"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(configDir() / "auth.json"));
  EXPECT_TRUE(watcher.items().empty());

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

}  // namespace
}  // namespace qm::shell::testing
