/*
 * Carries out the core's desktop requests. Browser opens go through openInBrowser under the auth
 * tag. Window and quit work is moved onto the UI thread instead of being done on the caller's
 * thread.
 */
#include "shell/desktop_host.h"

#include "shell/open_in_browser.h"
#include "shell/ui_thread.h"

namespace qm::shell {

DesktopHost::DesktopHost()
    : tray_({.showWindow = [this] { showWindow(); },
             .quit =
                 [this] {
                   // On the UI thread, and back only once it is done there.
                   ui::runAndWait([this] {
                     if (GApplication* app = application_) g_application_quit(app);
                   });
                 }}) {}

void DesktopHost::openBrowser(const std::string& url) { openInBrowser(url, "[AUTH]"); }

void DesktopHost::showWindow() {
  ui::post([this] {
    // This check runs on the UI thread, so a window cleared to nullptr after destruction turns a
    // late request into nothing.
    if (window_ != nullptr) gtk_window_present(window_);
  });
}

void DesktopHost::startTray() { tray_.start(); }

void DesktopHost::watchURLActivation() { urlActivation_ = true; }

}  // namespace qm::shell
