/*
 * Builds the main window. A WebKit view with developer extras off uses the automation network
 * session when WebDriver drives it, or the default session otherwise. The view becomes the only
 * child of an undecorated, resizable GTK window and loads the embedded page. Icons are pushed onto
 * the X11 surface after realization, and a PointerGrip watches the view's button presses.
 */
#include "shell/main_window.h"

#include <string>

#include "shell/identity.h"
#include "shell/view_policy.h"

namespace qm::shell {
namespace {

// The window's icon comes from the images built into the program: a window
// manager on X11 reads them from the window itself.
void setIcons(GtkWidget* window, gpointer) {
  // There is no surface before realization, and only a toplevel takes an icon list, so either case
  // leaves the icons as they are.
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_TOPLEVEL(surface)) return;
  std::string base = kResourceBase;
  GList* icons = nullptr;
  // A resource that fails to load is skipped, so the list may hold two, one or no textures.
  for (std::string path :
       {base + "/tray/quillmere-48.png", base + "/icons/" + kApplicationId + ".png"})
    if (GdkTexture* texture = gdk_texture_new_from_resource(path.c_str()))
      icons = g_list_append(icons, texture);
  gdk_toplevel_set_icon_list(GDK_TOPLEVEL(surface), icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace

MainWindow::MainWindow(GtkApplication* application, WebKitWebContext* context, bool automation) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitNetworkSession* session =
      automation ? webkit_web_context_get_network_session_for_automation(context)
                 : webkit_network_session_get_default();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW,                       //
                                       "web-context", context,                     //
                                       "network-session", session,                 //
                                       "settings", settings,                       //
                                       "user-content-manager", content,            //
                                       "is-controlled-by-automation", automation,  //
                                       nullptr));
  // The view holds its own references to the settings and the content manager once constructed, so
  // ours are released at once.
  g_object_unref(settings);
  g_object_unref(content);
  keepViewOnPage(view_);
  grip_ = std::make_unique<PointerGrip>(GTK_WIDGET(view_));

  // Sinking gives this object its own reference, which the destructor drops after
  // gtk_window_destroy.
  window_ = GTK_WINDOW(g_object_ref_sink(gtk_window_new()));
  gtk_window_set_application(window_, application);
  gtk_window_set_title(window_, kAppName);
  gtk_window_set_icon_name(window_, kApplicationId);
  gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
  gtk_widget_set_size_request(GTK_WIDGET(window_), kWindowMinWidth, kWindowMinHeight);
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, TRUE);
  gtk_window_set_child(window_, GTK_WIDGET(view_));
  // Connected after the default handler, so the surface exists by the time setIcons runs.
  g_signal_connect_after(window_, "realize", G_CALLBACK(setIcons), nullptr);

  webkit_web_view_load_uri(view_, kPageURL);
}

MainWindow::~MainWindow() {
  gtk_window_destroy(window_);
  g_object_unref(window_);
}

}  // namespace qm::shell
