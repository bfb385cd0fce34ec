// What the core asks of the desktop: the browser, the main window, the tray
// and the handler for URLs the program is asked to open. Callable from any
// thread; window work is handed to the UI thread.
#pragma once

#include <gtk/gtk.h>

#include <atomic>

#include "core/app/host.h"
#include "shell/tray/tray.h"

namespace qm::shell {

class DesktopHost : public app::Host {
 public:
  DesktopHost();

  void openBrowser(const std::string& url) override;
  void showWindow() override;
  void startTray() override;
  void watchURLActivation() override;

  // Set up by the application on the UI thread.
  void setApplication(GApplication* application) { application_ = application; }
  void setWindow(GtkWindow* window) { window_ = window; }  // nullptr once destroyed
  // Whether the startup sequence registered the URL-activation handler.
  bool watchingURLActivation() const { return urlActivation_; }
  void stopTray() { tray_.stop(); }

 private:
  std::atomic<GApplication*> application_ = nullptr;
  GtkWindow* window_ = nullptr;  // UI thread only
  std::atomic<bool> urlActivation_ = false;
  Tray tray_;  // last: its thread goes first
};

}  // namespace qm::shell
