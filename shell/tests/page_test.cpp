// The window and its page, driven through WebDriver: the page loads from the
// binary, its calls reach the core's bound methods and come back, and bad
// messages are refused without harm.
#include <gtest/gtest.h>

#include <fstream>

#include "shell/tests/shell_fixture.h"
#include "shell/tests/x11_window.h"
#include "testing/eventually.h"

namespace qm::shell::testing {
namespace {

// Posts one raw message to the program and reports how the promise settled.
constexpr char kPost[] = R"(
  const done = arguments[arguments.length - 1];
  window.webkit.messageHandlers.quillmere.postMessage(arguments[0])
      .then(v => done({value: v === undefined ? 'undefined' : v}),
            e => done({error: String(e && e.message !== undefined ? e.message : e)}));
)";

class PageTest : public ShellTest {};

TEST_F(PageTest, ShowsThePageAndAnswersItsCalls) {
  auto driver = startDriven();

  // The page called GetPlatform, GetAuthStatus and GetPreventSleep itself.
  EXPECT_EQ(driver->waitFor("return document.getElementById('platform')?.textContent === 'linux' "
                            "&& document.getElementById('prevent-sleep').textContent"),
            "true");
  EXPECT_EQ(driver->execute("return document.getElementById('signed-in').textContent"), "no");
  EXPECT_EQ(driver->execute("return [location.href, isSecureContext, document.title]"),
            json::Value({"app://quillmere/", true, "Quillmere"}));
  EXPECT_TRUE(
      qm::testing::eventually([] { return windowState("Quillmere") == WindowState::Shown; }));

  // Once what the page shows has been painted.
  driver->executeAsync("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))");
  std::ofstream(artifactDir() / "quillmere-window.png", std::ios::binary) << driver->screenshot();

  // The page's own window controls reach the window.
  driver->execute("document.getElementById('window-details').click()");
  EXPECT_EQ(driver->waitFor("return document.getElementById('window-info').textContent"),
            "800×540 focused=true fullscreen=false");
}

TEST_F(PageTest, RefusesBadMessagesAndKeepsServing) {
  auto driver = startDriven();
  driver->waitFor("return document.getElementById('platform')?.textContent === 'linux'");
  auto post = [&](json::Value message) {
    return driver->executeAsync(kPost, json::Value::array({std::move(message)}));
  };

  struct Case {
    json::Value message;
    json::Value settled;
  };
  const Case cases[] = {
      {{{"kind", "call"}, {"method", "GetPlatform"}, {"args", json::Value::array()}},
       {{"value", "linux"}}},
      {{{"kind", "call"}, {"method", 855713866}}, {{"value", true}}},  // GetPreventSleep, by id
      {{{"kind", "call"}, {"method", "Logout"}, {"args", json::Value::array()}},
       {{"value", nullptr}}},  // a missing result arrives as null
      {{{"kind", "call"}, {"method", 2791642038}, {"args", {"yes"}}},
       {{"error", "SetPreventSleep: argument 1 (enabled) must be a boolean"}}},
      {{{"kind", "call"}, {"method", 7}, {"args", json::Value::array()}},
       {{"error", "no bound method with id 7"}}},
      {{{"kind", "call"}, {"method", -1}},
       {{"error", "the method must be given by its number or its name"}}},
      {{{"kind", "window"}, {"op", "setSize"}, {"args", {0, 10}}},
       {{"error", "setSize: expected a width and a height, whole numbers from 1"}}},
      {{{"kind", "window"}, {"op", "fly"}}, {{"error", "unknown window operation fly"}}},
      {{{"kind", "window"}, {"op", "startMove"}},
       {{"error", "startMove: no pointer button is held"}}},
      {{{"kind", "shout"}}, {{"error", "unknown message kind; expected \"call\" or \"window\""}}},
      {"just text", {{"error", "a message is a JSON object with a \"kind\""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.message), c.settled) << json::encode(c.message);

  // Logout sent its event to the page, which shows it.
  EXPECT_TRUE(driver
                  ->waitFor("return document.getElementById('events').textContent"
                            ".includes('auth:logout {}')")
                  .get<bool>());
}

}  // namespace
}  // namespace qm::shell::testing
