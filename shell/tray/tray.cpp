/*
 * Runs the tray on its own thread: builds the menu and the item on the session bus, then claims a
 * per-process bus name and watches for the tray host. The stack-held Offer carries the shared
 * state between these callbacks and sends the registration only when both the name is owned and a
 * host is present. Every callback is served by the thread's loop, so its flags need no lock. When
 * the loop stops, the name and the watch are dropped before the Offer, menu and item leave scope.
 */
#include "shell/tray/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include "core/base/log.h"
#include "shell/identity.h"
#include "shell/tray/dbus_menu.h"
#include "shell/tray/icon_pixmap.h"
#include "shell/tray/status_notifier_item.h"

namespace qm::shell {
namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// Loads the PNG from the program's resources and converts its rows, honouring rowstride and
// channel count, into the byte layout the item publishes.
TrayIcon loadIcon() {
  std::string path = std::string(kResourceBase) + "/tray/quillmere-48.png";
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource(path.c_str(), &error);
  if (pixbuf == nullptr) {
    QLOG("[TRAY] no tray image: %s", error->message);
    g_error_free(error);
    // An empty icon (0×0, no pixels) is still handed to the item, so the tray can exist without an
    // image.
    return {};
  }
  TrayIcon icon;
  icon.width = gdk_pixbuf_get_width(pixbuf);
  icon.height = gdk_pixbuf_get_height(pixbuf);
  icon.argb = toNetworkArgb(gdk_pixbuf_read_pixels(pixbuf), icon.width, icon.height,
                            gdk_pixbuf_get_rowstride(pixbuf), gdk_pixbuf_get_n_channels(pixbuf));
  g_object_unref(pixbuf);
  return icon;
}

// Offers the item to the tray host once we own our name and a host is there.
struct Offer {
  GDBusConnection* bus;
  std::string name;
  bool owned = false;
  bool hostPresent = false;

  // Called from both the name and the host callbacks, so it fires once both conditions hold,
  // whichever arrives last. The reply is awaited for at most 5000 ms and only logged.
  void send() {
    if (!owned || !hostPresent) return;
    g_dbus_connection_call(bus, kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           5000, nullptr, onRegistered, nullptr);
  }

  static void onRegistered(GObject* bus, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply == nullptr) {
      QLOG("[TRAY] the tray host did not take the icon: %s", error->message);
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
    QLOG("[TRAY] icon registered with the tray host");
  }
  static void onAcquired(GDBusConnection*, const char*, gpointer self) {
    static_cast<Offer*>(self)->owned = true;
    static_cast<Offer*>(self)->send();
  }
  static void onLost(GDBusConnection*, const char* name, gpointer self) {
    static_cast<Offer*>(self)->owned = false;
    QLOG("[TRAY] cannot hold the bus name %s; no tray icon", name);
  }
  // A host that restarts appears again, so the item is offered again with the same name.
  static void onHostAppeared(GDBusConnection*, const char*, const char*, gpointer self) {
    static_cast<Offer*>(self)->hostPresent = true;
    static_cast<Offer*>(self)->send();
  }
  static void onHostVanished(GDBusConnection*, const char*, gpointer self) {
    static_cast<Offer*>(self)->hostPresent = false;
    QLOG(
        "[TRAY] no tray host (%s) on the session bus; going on without a tray icon until one "
        "starts",
        kWatcher);
  }
};

}  // namespace

// If the thread has already been started, a second call does nothing.
void Tray::start() {
  if (!thread_.started()) thread_.start([this](GMainLoop* loop) { run(loop); });
}

// Bus objects and name callbacks registered from here are served by this
// thread's loop.
void Tray::run(GMainLoop* loop) {
  QLOG("[TRAY] starting system tray");
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    QLOG("[TRAY] no session bus, going on without a tray: %s", error->message);
    g_error_free(error);
    g_main_loop_run(loop);  // until stop()
    return;
  }
  {
    // Ids 1 to 3 identify the entries; the empty entry without an action is the separator.
    DbusMenu menu(
        bus,
        {{1, "Show Window", actions_.showWindow}, {2, "", nullptr}, {3, "Quit", actions_.quit}});
    StatusNotifierItem item(bus, loadIcon());
    // For example, with process id 4242 the name is "org.kde.StatusNotifierItem-4242-1".
    Offer offer{bus, "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1"};
    guint name = 0, host = 0;
    // The name is claimed only after both objects are exported, so a host told about the name
    // finds them; if either export failed, nothing is offered.
    if (menu.exported() && item.exported()) {
      name = g_bus_own_name_on_connection(bus, offer.name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                          Offer::onAcquired, Offer::onLost, &offer, nullptr);
      host = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            Offer::onHostAppeared, Offer::onHostVanished, &offer,
                                            nullptr);
    }
    g_main_loop_run(loop);
    // Unwatching and unowning first ensures no callback can reach the Offer after it is destroyed
    // at the end of this block.
    if (host != 0) g_bus_unwatch_name(host);
    if (name != 0) g_bus_unown_name(name);
    // Pushes out queued messages, such as the name release, before the objects and the connection
    // go away.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(bus);
}

}  // namespace qm::shell
