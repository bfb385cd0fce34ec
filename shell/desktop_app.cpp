#include "shell/desktop_app.h"

#include <glib-unix.h>

#include <boost/asio/post.hpp>

#include "core/base/log.h"
#include "shell/automation.h"
#include "shell/identity.h"
#include "shell/page_scheme.h"
#include "shell/ui_thread.h"

namespace qm::shell {
namespace {

gboolean quitOnSignal(gpointer application) {
  g_application_quit(G_APPLICATION(application));
  return G_SOURCE_CONTINUE;
}

}  // namespace

DesktopApp::DesktopApp(app::Core& core, DesktopHost& host, bool automation)
    : core_(core),
      host_(host),
      automation_(automation),
      targets_{.showWindow = [&host] { host.showWindow(); },
               .handleAuthCallback =
                   [&core](const std::string& url) { core.app.handleAuthCallback(url); }},
      application_(gtk_application_new(
          kApplicationId, static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                         G_APPLICATION_HANDLES_OPEN))),
      workers_(4) {
  g_set_application_name(kAppName);
  g_application_set_resource_base_path(G_APPLICATION(application_), kResourceBase);
  g_signal_connect(application_, "command-line", G_CALLBACK(onCommandLine), this);
  g_signal_connect(application_, "open", G_CALLBACK(onOpen), this);
  g_signal_connect(application_, "activate", G_CALLBACK(onActivate), this);
  host_.setApplication(G_APPLICATION(application_));
}

DesktopApp::~DesktopApp() {
  shutDown();
  host_.setApplication(nullptr);
  g_object_unref(application_);
}

int DesktopApp::run(int argc, char** argv) {
  int status = g_application_run(G_APPLICATION(application_), argc, argv);
  shutDown();
  return status;
}

void DesktopApp::shutDown() {
  ui::close();  // from here on nothing more reaches the UI thread
  host_.stopTray();
  core_.events.attach(nullptr);
  workers_.join();  // calls in flight finish; their answers are dropped
  bridge_.reset();
  windowOps_.reset();
  host_.setWindow(nullptr);
  window_.reset();
}

int DesktopApp::onCommandLine(GApplication*, GApplicationCommandLine* commandLine, gpointer data) {
  auto* self = static_cast<DesktopApp*>(data);
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(commandLine, &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  if (g_application_command_line_get_is_remote(commandLine))
    self->secondStart(commandLine, std::move(args));
  else if (!self->started_)
    self->firstStart(parseProgramArgs(args));
  return 0;
}

void DesktopApp::firstStart(const ProgramArgs& args) {
  started_ = true;
  WebKitWebContext* context = webkit_web_context_get_default();
  registerPageScheme(context);
  if (automation_) allowAutomation(context, automationView, this);

  // The main window, shown at once, with the page and its bridge.
  window_ = std::make_unique<MainWindow>(application_, context, automation_);
  windowOps_ =
      std::make_unique<WindowOps>(G_APPLICATION(application_), window_->window(), window_->grip());
  bridge_ = std::make_unique<PageBridge>(core_.bindings, workers_, *windowOps_);
  bridge_->attach(window_->view());
  // Events come from any thread and are sent on the UI thread. The sink
  // itself touches nothing of ours: an event still on its way while we shut
  // down finds the UI thread closed.
  core_.events.attach([this](std::string_view name, const json::Value& payload) {
    ui::post([this, script = PageBridge::eventScript(name, payload)] {
      if (bridge_ != nullptr) bridge_->evaluate(script);
    });
  });
  g_signal_connect(window_->window(), "destroy", G_CALLBACK(onWindowDestroyed), this);
  g_signal_connect_swapped(window_->view(), "close", G_CALLBACK(gtk_window_close),
                           window_->window());
  host_.setWindow(window_->window());
  gtk_window_present(window_->window());

  g_unix_signal_add(SIGINT, quitOnSignal, application_);
  g_unix_signal_add(SIGTERM, quitOnSignal, application_);

  // The startup sequence, here on the UI thread before the loop runs. When
  // it completes it has started the tray and registered the URL handler.
  core_.app.startup();

  for (const auto& url : args.urls) activateURL(url);
}

void DesktopApp::secondStart(GApplicationCommandLine* commandLine, std::vector<std::string> args) {
  // The second process waits until we let go of its command line: it ends
  // once its arguments have been dealt with.
  g_object_ref(commandLine);
  boost::asio::post(workers_, [this, commandLine, args = std::move(args)] {
    routeSecondLaunch(args, targets_);
    ui::post([commandLine] { g_object_unref(commandLine); });
  });
}

void DesktopApp::onOpen(GApplication*, GFile** files, int count, char*, gpointer data) {
  // The desktop asks the running program to open URLs of our scheme.
  for (int i = 0; i < count; ++i) {
    char* uri = g_file_get_uri(files[i]);
    static_cast<DesktopApp*>(data)->activateURL(uri);
    g_free(uri);
  }
}

void DesktopApp::activateURL(const std::string& url) {
  if (!host_.watchingURLActivation()) return;  // startup ended early: no handler
  boost::asio::post(workers_, [this, url] { routeURLActivation(url, targets_); });
}

void DesktopApp::onActivate(GApplication*, gpointer data) {
  // The desktop asks to bring the program up (D-Bus activation).
  auto* self = static_cast<DesktopApp*>(data);
  if (self->window_ != nullptr) self->host_.showWindow();
}

void DesktopApp::onWindowDestroyed(GtkWidget*, gpointer data) {
  static_cast<DesktopApp*>(data)->host_.setWindow(nullptr);
}

WebKitWebView* DesktopApp::automationView(void* data) {
  auto* self = static_cast<DesktopApp*>(data);
  return self->window_ != nullptr ? self->window_->view() : nullptr;
}

}  // namespace qm::shell
