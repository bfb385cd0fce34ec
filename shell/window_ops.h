// What the page may do with its own window (see frontend/src/runtime/
// window.ts): minimise, hide to the tray, quit, full screen, focus, size,
// position, and moves and resizes started from the page's drag region and
// edges. Runs on the UI thread; a bad request is an error, never a crash.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

#include "core/base/error.h"
#include "core/base/json.h"
#include "shell/pointer_grip.h"

namespace qm::shell {

class WindowOps {
 public:
  WindowOps(GApplication* application, GtkWindow* window, const PointerGrip& grip)
      : application_(application), window_(window), grip_(grip) {}

  // `args` is the array the page sent.
  Result<json::Value> run(std::string_view op, const json::Value& args);

 private:
  Result<json::Value> startMove();
  Result<json::Value> startResize(const json::Value& args);

  GApplication* application_;
  GtkWindow* window_;
  const PointerGrip& grip_;
};

}  // namespace qm::shell
