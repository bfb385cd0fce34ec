// One object of ours on the session bus: the interface described by
// introspection XML, exported at a path with a method/property table.
#pragma once

#include <gio/gio.h>

namespace qm::shell {

// The registration id, or 0 after logging `what` could not be exported.
guint exportBusObject(GDBusConnection* connection, const char* path, const char* introspection,
                      const GDBusInterfaceVTable* vtable, gpointer self, const char* what);

}  // namespace qm::shell
