/*
 * Turns on WebKit automation for a web context and answers each WebDriver session's request for a
 * view with the view returned by a caller-supplied function. When not in automation mode it
 * removes the inspector environment variables instead.
 */
#include "shell/automation.h"

#include <cstdlib>

#include "core/base/log.h"
#include "shell/identity.h"

namespace qm::shell {
namespace {

// Carries the function and its argument through the single gpointer that GLib signals pass.
struct ViewSource {
  WebKitWebView* (*mainView)(void*);
  void* data;
};

WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer source) {
  auto* s = static_cast<ViewSource*>(source);
  // Returns whatever the function gives, which may be null when no window exists yet.
  return s->mainView(s->data);
}

void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer source) {
  QLOG("[AUTOMATION] a WebDriver session started");
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProgramName);
  // Every session reports version 1.0.0 under the program's name.
  webkit_application_info_set_version(info, 1, 0, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // All sessions share the same source object, so each one gets the same main view.
  g_signal_connect(session, "create-web-view", G_CALLBACK(onCreateWebView), source);
}

}  // namespace

void closeRemoteInspectionUnless(bool automation) {
  if (automation) return;
  unsetenv("WEBKIT_INSPECTOR_SERVER");
  unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
}

void allowAutomation(WebKitWebContext* context, WebKitWebView* (*mainView)(void*), void* data) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // Lives as long as the context: the whole run.
  auto* source = new ViewSource{mainView, data};
  // The source is never freed; the handler uses it for every session started later.
  g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), source);
}

}  // namespace qm::shell
