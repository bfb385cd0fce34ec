// Installed with `cmake --install`, the program is the desktop's handler of
// orrelin-quillmere:// links: xdg-open hands them to the running instance.
#include <gtest/gtest.h>
#include <signal.h>

#include "shell/tests/shell_fixture.h"

namespace qm::shell::testing {
namespace {

class URLSchemeTest : public ShellTest {};

// Installs the build into a scratch prefix, checks the desktop entry, its icon and the scheme's
// entry in mimeinfo.cache, then starts the program and opens a link through xdg-open.
TEST_F(URLSchemeTest, XdgOpenReachesTheRunningInstance) {
  auto prefix = root() / "prefix";
  LoggedProcess install({QM_CMAKE, "--install", QM_BUILD_DIR, "--prefix", prefix.string()},
                        root() / "install.log");
  ASSERT_EQ(install.wait(std::chrono::seconds(60)), 0) << install.log();
  auto share = prefix / "share";
  auto desktopFile = share / "applications/network.orrelin.orrelin_quillmere.desktop";
  LoggedProcess validate({"desktop-file-validate", desktopFile.string()}, root() / "validate.log");
  EXPECT_EQ(validate.wait(), 0) << validate.log();
  EXPECT_TRUE(std::filesystem::exists(share / "icons/hicolor/48x48/apps" /
                                      "network.orrelin.orrelin_quillmere.png"));
  ASSERT_TRUE(readText(share / "applications/mimeinfo.cache")
                  .find("x-scheme-handler/orrelin-quillmere=network.orrelin.orrelin_quillmere."
                        "desktop") != std::string::npos);
  // The prefix's share directory comes first, so xdg-open resolves the scheme to the desktop entry
  // just installed; /usr/share stays on the list for everything else.
  env.set("XDG_DATA_DIRS", (share.string() + ":/usr/share").c_str());
  env.set("PATH", ((prefix / "bin").string() + ":" + std::getenv("PATH")).c_str());

  auto app = start();
  ASSERT_TRUE(app->waitForLog("[AUTH] startup complete")) << app->log();
  LoggedProcess open({"xdg-open", "orrelin-quillmere://callback?from=xdg-open"},
                     root() / "xdg-open.log");
  EXPECT_EQ(open.wait(), 0) << open.log();
  // The link has no access_token, so this log line shows the URL reached the instance already
  // running.
  EXPECT_TRUE(app->waitForLog("[AUTH] missing access_token in callback")) << app->log();

  // The instance is expected to exit with status 0 on SIGTERM.
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

}  // namespace
}  // namespace qm::shell::testing
