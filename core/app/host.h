// What the core needs from the program that runs it: the desktop shell, or
// the headless host.
#pragma once

#include <string>

namespace qm::app {

class Host {
 public:
  virtual ~Host() = default;
  // Opens a page in the user's browser (the login page).
  virtual void openBrowser(const std::string& url) = 0;
  // Brings the main window up, if there is one.
  virtual void showWindow() = 0;
  // The tray icon and the URL-activation handler (last startup steps); a host
  // without a desktop has neither.
  virtual void startTray() {}
  virtual void watchURLActivation() {}
};

}  // namespace qm::app
