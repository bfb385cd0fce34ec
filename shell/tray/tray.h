// The system-tray icon, on a thread of its own that serves the tray's bus
// objects: the StatusNotifierItem with our 48×48 image and its menu "Show
// Window", a separator, "Quit". The item is offered to the desktop's tray
// host (org.kde.StatusNotifierWatcher) whenever one is on the session bus,
// again when a host restarts. Without a session bus or a tray host the
// program logs it and goes on without a tray.
#pragma once

#include <glib.h>

#include <functional>
#include <string>

#include "shell/tray/bus_thread.h"

namespace qm::shell {

struct TrayActions {
  std::function<void()> showWindow;
  std::function<void()> quit;  // returns once the UI thread has done it
};

class Tray {
 public:
  explicit Tray(TrayActions actions) : actions_(std::move(actions)) {}
  ~Tray() { stop(); }
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Starts the tray's thread and returns at once. Once only.
  void start();
  // Takes the icon down and waits for the thread. Not from the tray thread.
  void stop() { thread_.stop(); }

 private:
  void run(GMainLoop* loop);

  TrayActions actions_;
  BusThread thread_;
};

}  // namespace qm::shell
