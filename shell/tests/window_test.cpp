// A window hidden to the tray comes back through a launch URL given to a
// second start, and through the tray menu's "Show Window".
#include <gtest/gtest.h>

#include "shell/tests/fake_watcher.h"
#include "shell/tests/shell_fixture.h"
#include "shell/tests/x11_window.h"
#include "testing/eventually.h"

namespace qm::shell::testing {
namespace {

class WindowTest : public ShellTest {
 protected:
  static bool becomes(WindowState state) {
    return qm::testing::eventually([&] { return windowState("Quillmere") == state; },
                                   std::chrono::seconds(20));
  }
};

TEST_F(WindowTest, HiddenWindowComesBackByLaunchURLAndFromTheTray) {
  FakeWatcher watcher;
  auto driver = startDriven();
  driver->waitFor("return document.getElementById('platform')?.textContent === 'linux'");
  ASSERT_TRUE(becomes(WindowState::Shown));

  driver->execute("document.getElementById('hide-to-tray').click()");
  ASSERT_TRUE(becomes(WindowState::Hidden));
  EXPECT_EQ(secondStart({"--unrelated", "orrelin-quillmere://lanch/?from=web"}), 0);
  EXPECT_TRUE(becomes(WindowState::Shown));

  driver->execute("document.getElementById('hide-to-tray').click()");
  ASSERT_TRUE(becomes(WindowState::Hidden));
  ASSERT_TRUE(watcher.waitForItem());
  GVariant* reply = g_dbus_connection_call_sync(
      sessionBus(), watcher.items()[0].c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", 1, "clicked", g_variant_new_int32(0), 0u), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  g_variant_unref(reply);
  EXPECT_TRUE(becomes(WindowState::Shown));
  // Shown, not reloaded: the page is the same.
  EXPECT_EQ(driver->execute("return document.getElementById('platform').textContent"), "linux");
}

}  // namespace
}  // namespace qm::shell::testing
