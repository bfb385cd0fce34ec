// The GTK application: single instance, the main window and its page, the
// startup sequence, and the routes of a second start's arguments and of the
// URLs the program is asked to open.
//
// The first start of a session becomes the primary instance: it creates the
// main window, runs the core's startup sequence and serves until it quits.
// A later start hands its arguments to the primary (the second-launch
// handler) and ends with status 0 once they have been dealt with, without a
// window or a startup of its own.
#pragma once

#include <gtk/gtk.h>

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/app/core.h"
#include "shell/desktop_host.h"
#include "shell/launch_routing.h"
#include "shell/main_window.h"
#include "shell/page_bridge.h"
#include "shell/program_args.h"
#include "shell/window_ops.h"

namespace qm::shell {

class DesktopApp {
 public:
  DesktopApp(app::Core& core, DesktopHost& host, bool automation);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // The run loop; returns when the application quits (the status GLib gives).
  int run(int argc, char** argv);

 private:
  static int onCommandLine(GApplication*, GApplicationCommandLine* commandLine, gpointer self);
  static void onOpen(GApplication*, GFile** files, int count, char* hint, gpointer self);
  static void onActivate(GApplication*, gpointer self);
  static void onWindowDestroyed(GtkWidget*, gpointer self);
  static WebKitWebView* automationView(void* self);

  void firstStart(const ProgramArgs& args);
  void secondStart(GApplicationCommandLine* commandLine, std::vector<std::string> args);
  void activateURL(const std::string& url);
  void shutDown();

  app::Core& core_;
  DesktopHost& host_;
  const bool automation_;
  LaunchTargets targets_;
  GtkApplication* application_;
  boost::asio::thread_pool workers_;  // bound methods and launch routes
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<WindowOps> windowOps_;
  std::unique_ptr<PageBridge> bridge_;
  bool started_ = false;
};

}  // namespace qm::shell
