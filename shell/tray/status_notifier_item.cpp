/*
 * Exports the tray icon as org.kde.StatusNotifierItem at kPath: the constructor registers static
 * handlers with `this` as user data, and the destructor unregisters them. Most properties are
 * constants. IconPixmap is built from the stored icon on each read. Menu points hosts at
 * DbusMenu::kPath, and ItemIsMenu is true while method calls get empty replies, so the menu is the
 * item's only interaction. Names come from kProgramName and kAppName.
 */
#include "shell/tray/status_notifier_item.h"

#include <string_view>

#include "shell/identity.h"
#include "shell/tray/bus_object.h"
#include "shell/tray/dbus_menu.h"

namespace qm::shell {
namespace {

constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// A new floating empty list on each call, since every property reply consumes the one it is given.
GVariant* noPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

StatusNotifierItem::StatusNotifierItem(GDBusConnection* connection, TrayIcon icon)
    : connection_(connection), icon_(std::move(icon)) {
  // The vtable is static so it outlives the registration; `this` as user data means the object
  // must stay at its address while exported.
  static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
  registration_ =
      exportBusObject(connection_, kPath, kIntrospection, &vtable, this, "the tray icon");
}

StatusNotifierItem::~StatusNotifierItem() {
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
}

// Offers a single size: the stored width and height with their ARGB bytes, or an empty list when
// there are no bytes.
GVariant* StatusNotifierItem::pixmaps() const {
  if (icon_.argb.empty()) return noPixmaps();
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(
      &list, "(ii@ay)", icon_.width, icon_.height,
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.argb.data(), icon_.argb.size(), 1));
  return g_variant_builder_end(&list);
}

void StatusNotifierItem::onMethodCall(GDBusConnection*, const char*, const char*, const char*,
                                      const char*, GVariant*, GDBusMethodInvocation* invocation,
                                      gpointer) {
  // No click or scroll action of our own; the menu is the item (ItemIsMenu).
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifierItem::onGetProperty(GDBusConnection*, const char*, const char*, const char*,
                                            const char* property, GError** error, gpointer data) {
  auto* self = static_cast<StatusNotifierItem*>(data);
  std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(kProgramName);
  if (name == "Title") return g_variant_new_string(kAppName);
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  // Empty names offer no theme icon, so IconPixmap is the only image given.
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName")
    return g_variant_new_string("");
  if (name == "IconPixmap") return self->pixmaps();
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return noPixmaps();
  // An empty tooltip: no icon name, no pixmaps, and empty title and text.
  if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", noPixmaps(), "", "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "Menu") return g_variant_new_object_path(DbusMenu::kPath);
  // Any other name gets UnknownProperty, returned with a null value.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace qm::shell
