// The tray icon as a desktop's tray host sees it on the session bus, and the
// program's life without one.
#include <gtest/gtest.h>
#include <signal.h>

#include "shell/tests/fake_watcher.h"
#include "shell/tests/shell_fixture.h"

namespace qm::shell::testing {
namespace {

class TrayTest : public ShellTest {};

TEST_F(TrayTest, RegistersWithTheTrayHostAndQuitsFromItsMenu) {
  FakeWatcher watcher;
  auto app = start();
  ASSERT_TRUE(watcher.waitForItem()) << app->log();
  std::string item = watcher.items()[0];
  EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;

  GVariant* menu = busProperty(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(g_variant_get_string(menu, nullptr), "/MenuBar");
  g_variant_unref(menu);
  GVariant* pixmaps =
      busProperty(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 width, height;
  GVariant* bytes;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 48);
  EXPECT_EQ(height, 48);
  EXPECT_EQ(g_variant_n_children(bytes), 48u * 48u * 4u);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  EXPECT_EQ(menuLabels(item, "/MenuBar"), (std::vector<std::string>{"Show Window", "-", "Quit"}));

  // What a tray host sends when "Quit" is chosen.
  LoggedProcess gdbus({"gdbus", "call", "--session", "--dest", item, "--object-path", "/MenuBar",
                       "--method", "com.canonical.dbusmenu.Event", "3", "clicked", "<0>", "0"},
                      root() / "gdbus.log");
  EXPECT_EQ(app->wait(), 0) << app->log();
  EXPECT_EQ(app->count("[TRAY] starting system tray"), 1u);
}

TEST_F(TrayTest, WithoutATrayHostCarriesOnAndRegistersWhenOneStarts) {
  // Started with a callback of a login attempt it never began: the URL
  // handler passes it on, and the login refuses it.
  auto app = start({"orrelin-quillmere://callback?access_token=t&state=not-ours"});
  ASSERT_TRUE(app->waitForLog("[TRAY] no tray host")) << app->log();
  EXPECT_TRUE(app->waitForLog("[AUTH] callback state does not match the pending login, ignored"));

  // Still serving: a second start is handled and ends.
  EXPECT_EQ(secondStart({"orrelin-quillmere://callback?no-token"}), 0);
  EXPECT_TRUE(app->waitForLog("[AUTH] missing access_token in callback"));

  FakeWatcher watcher;
  EXPECT_TRUE(watcher.waitForItem()) << app->log();
  EXPECT_TRUE(app->waitForLog("[TRAY] icon registered with the tray host"));

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->log();
}

}  // namespace
}  // namespace qm::shell::testing
