// The tray icon on the session bus, as org.kde.StatusNotifierItem at
// /StatusNotifierItem: our image, the menu at DbusMenu::kPath, no title
// text, tooltip or click action of our own (ItemIsMenu: a click shows the
// menu).
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <vector>

namespace qm::shell {

struct TrayIcon {
  int width = 0, height = 0;
  std::vector<uint8_t> argb;  // network byte order, see icon_pixmap.h
};

class StatusNotifierItem {
 public:
  static constexpr char kPath[] = "/StatusNotifierItem";

  // Exported while it lives; call from the thread whose main context serves it.
  StatusNotifierItem(GDBusConnection* connection, TrayIcon icon);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;
  bool exported() const { return registration_ != 0; }

 private:
  static void onMethodCall(GDBusConnection*, const char* sender, const char* path,
                           const char* interface, const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const char* sender, const char* path,
                                 const char* interface, const char* property, GError** error,
                                 gpointer self);
  GVariant* pixmaps() const;

  GDBusConnection* connection_;
  TrayIcon icon_;
  guint registration_ = 0;
};

}  // namespace qm::shell
