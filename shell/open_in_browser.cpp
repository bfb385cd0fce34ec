/*
 * Hands a URL to GIO's default-handler launch on the UI thread, using the display's launch
 * context. A failed launch is logged with the caller's area tag.
 */
#include "shell/open_in_browser.h"

#include <gtk/gtk.h>

#include "core/base/log.h"
#include "shell/ui_thread.h"

namespace qm::shell {
namespace {

struct Launch {
  std::string url;
  const char* area;
};

// Owns the heap Launch passed as user data and deletes it whether or not the launch succeeded.
void launched(GObject*, GAsyncResult* result, gpointer data) {
  auto* launch = static_cast<Launch*>(data);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
    QLOG("%s cannot open %s in the browser: %s", launch->area, launch->url, error->message);
    g_error_free(error);
  }
  delete launch;
}

}  // namespace

void openInBrowser(const std::string& url, const char* area) {
  // The URL is captured by value, so the caller's string need not outlive the post.
  ui::post([url, area] {
    // The display's launch context carries startup notification and the
    // right DISPLAY to the browser.
    GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
    g_app_info_launch_default_for_uri_async(url.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr,
                                            launched, new Launch{url, area});
    g_object_unref(context);
  });
}

}  // namespace qm::shell
