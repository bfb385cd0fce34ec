/*
 * Parses the introspection XML, registers its first interface at the path with the vtable and
 * `self` as user data, and frees the parsed node; a failure is logged under `what` and returned as
 * 0.
 */
#include "shell/tray/bus_object.h"

#include "core/base/log.h"

namespace qm::shell {

guint exportBusObject(GDBusConnection* connection, const char* path, const char* introspection,
                      const GDBusInterfaceVTable* vtable, gpointer self, const char* what) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
  GError* error = nullptr;
  guint registration = g_dbus_connection_register_object(connection, path, node->interfaces[0],
                                                         vtable, self, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (registration == 0) {
    QLOG("[TRAY] cannot export %s: %s", what, error->message);
    g_error_free(error);
  }
  return registration;
}

}  // namespace qm::shell
