// The main window: frameless, "Quillmere", 800×540 (at least 600×400),
// resizable, shown at once, holding the web view of the embedded page.
// Developer tools are off. The page draws its own title bar.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <memory>

#include "shell/pointer_grip.h"

namespace qm::shell {

class MainWindow {
 public:
  // With `automation`, the view is one a WebDriver may drive.
  MainWindow(GtkApplication* application, WebKitWebContext* context, bool automation);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  const PointerGrip& grip() const { return *grip_; }

 private:
  GtkWindow* window_;    // referenced until destroyed here
  WebKitWebView* view_;  // owned by the window
  std::unique_ptr<PointerGrip> grip_;
};

}  // namespace qm::shell
