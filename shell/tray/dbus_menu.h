// The tray icon's menu on the session bus, as com.canonical.dbusmenu: a flat
// list of text entries and separators under the root item 0. A "clicked"
// event runs the entry's action on the thread that serves the bus objects.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <vector>

namespace qm::shell {

struct MenuEntry {
  int id;                        // 1 and up
  std::string label;             // empty for a separator
  std::function<void()> action;  // none for a separator
};

class DbusMenu {
 public:
  static constexpr char kPath[] = "/MenuBar";

  // Exported while it lives; call from the thread whose main context serves it.
  DbusMenu(GDBusConnection* connection, std::vector<MenuEntry> entries);
  ~DbusMenu();
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;
  bool exported() const { return registration_ != 0; }

 private:
  static void onMethodCall(GDBusConnection*, const char* sender, const char* path,
                           const char* interface, const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* onGetProperty(GDBusConnection*, const char* sender, const char* path,
                                 const char* interface, const char* property, GError** error,
                                 gpointer self);
  const MenuEntry* find(int id) const;
  GVariant* properties(int id, GVariant* names) const;  // a{sv}, floating
  GVariant* layout(int id, int depth, GVariant* names) const;

  GDBusConnection* connection_;
  std::vector<MenuEntry> entries_;
  guint registration_ = 0;
};

}  // namespace qm::shell
