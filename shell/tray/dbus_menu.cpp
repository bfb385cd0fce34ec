/*
 * Serves the entries over D-Bus as com.canonical.dbusmenu. Item 0 is the root, and its children
 * are the entries in vector order. The constructor exports static handlers that reach the DbusMenu
 * through user data. Every id lookup goes through find; properties builds one item's a{sv}
 * filtered by the requested names, layout nests those under the root, and the method handlers wrap
 * both in their replies. The layout revision is fixed and AboutToShow never asks for an update. Of
 * all events, only "clicked" runs an entry's action.
 */
#include "shell/tray/dbus_menu.h"

#include <string_view>

#include "shell/tray/bus_object.h"

namespace qm::shell {
namespace {

constexpr char kInterface[] = "com.canonical.dbusmenu";

// exportBusObject registers only the first interface, so the node holds just this one.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

constexpr guint32 kRevision = 1;  // the menu never changes

// A null or empty name list means every property. Otherwise it scans the list: for example,
// ["label"] keeps only the label.
bool wanted(GVariant* names, const char* name) {
  if (names == nullptr || g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* n;
  g_variant_iter_init(&iter, names);
  while (g_variant_iter_next(&iter, "&s", &n))
    if (std::string_view(n) == name) return true;
  return false;
}

// Answers InvalidArgs naming the id; callers return its void result directly.
void unknownItem(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu item %d", id);
}

}  // namespace

// The vtable is static so it outlives the registration. `this` is the user data, which is why the
// object cannot be copied.
DbusMenu::DbusMenu(GDBusConnection* connection, std::vector<MenuEntry> entries)
    : connection_(connection), entries_(std::move(entries)) {
  static const GDBusInterfaceVTable vtable = {onMethodCall, onGetProperty, nullptr, {}};
  registration_ = exportBusObject(connection_, kPath, kIntrospection, &vtable, this, "the menu");
}

// Unregistering keeps later calls away from a freed object; a failed export leaves nothing to
// undo.
DbusMenu::~DbusMenu() {
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
}

// Linear search in which the first entry with a matching id wins. Item 0 is not looked up here;
// callers treat it on their own.
const MenuEntry* DbusMenu::find(int id) const {
  for (const auto& entry : entries_)
    if (entry.id == id) return &entry;
  return nullptr;
}

GVariant* DbusMenu::properties(int id, GVariant* names) const {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  // Values from g_variant_new_* are floating. A kept value is sunk by the builder; one that is
  // filtered out is sunk and then unreffed so it does not leak.
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name))
      g_variant_builder_add(&props, "{sv}", name, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  // The root carries only children-display. An id that matches no entry gets an empty dictionary.
  if (id == 0) {
    add("children-display", g_variant_new_string("submenu"));
  } else if (const MenuEntry* entry = find(id); entry != nullptr) {
    // An empty label marks a separator, which gets no label and no enabled flag.
    if (entry->label.empty()) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(entry->label.c_str()));
      add("enabled", g_variant_new_boolean(TRUE));
    }
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// Only the root has children; depth 0 returns it alone. For example, depth 1 or -1 returns the
// root plus every entry, each called with depth 0 or -2; an entry never has children, so its depth
// has no effect.
GVariant* DbusMenu::layout(int id, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (const auto& entry : entries_)
      g_variant_builder_add(&children, "v", layout(entry.id, depth - 1, names));
  }
  // The floating properties dictionary is consumed by @a{sv}, and &children ends the builder.
  return g_variant_new("(i@a{sv}av)", id, properties(id, names), &children);
}

void DbusMenu::onMethodCall(GDBusConnection*, const char*, const char*, const char*,
                            const char* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<DbusMenu*>(data);
  std::string_view name = method;
  if (name == "GetLayout") {
    gint32 parent, depth;
    GVariant* names;
    // @as hands over a new reference to the names, so every path below unrefs it.
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    // An unknown non-root parent is an error; a known entry comes back alone, with no children.
    if (parent != 0 && self->find(parent) == nullptr) {
      g_variant_unref(names);
      return unknownItem(invocation, parent);
    }
    GVariant* tree = self->layout(parent, depth, names);
    g_variant_unref(names);
    return g_dbus_method_invocation_return_value(invocation,
                                                 g_variant_new("(u@(ia{sv}av))", kRevision, tree));
  }
  if (name == "GetGroupProperties") {
    GVariantIter* ids;
    GVariant* names;
    // Ids that match no item are skipped silently here, unlike GetProperty, which fails on them.
    g_variant_get(parameters, "(ai@as)", &ids, &names);
    GVariantBuilder out;
    g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id;
    while (g_variant_iter_next(ids, "i", &id))
      if (id == 0 || self->find(id) != nullptr)
        g_variant_builder_add(&out, "(i@a{sv})", id, self->properties(id, names));
    g_variant_iter_free(ids);
    g_variant_unref(names);
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
  }
  if (name == "GetProperty") {
    gint32 id;
    const char* property;
    // &s borrows the string from `parameters`, so it stays valid only during this call.
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (id != 0 && self->find(id) == nullptr) return unknownItem(invocation, id);
    // Null names ask for every property. ref_sink takes ownership of the floating dictionary, and
    // lookup returns a new reference, or null when the item lacks the property (a separator has no
    // "label", for instance).
    GVariant* props = g_variant_ref_sink(self->properties(id, nullptr));
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(props);
    if (value == nullptr)
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                   G_DBUS_ERROR_INVALID_ARGS,
                                                   "menu item %d has no property %s", id, property);
    // "(v)" takes its own reference, so ours is dropped right after.
    GVariant* reply = g_variant_new("(v)", value);
    g_variant_unref(value);
    return g_dbus_method_invocation_return_value(invocation, reply);
  }
  if (name == "Event") {
    gint32 id;
    const char* event;
    // The null pointers skip the data and timestamp arguments.
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    const MenuEntry* entry = self->find(id);
    // An event on the root is accepted and ignored; an unknown id is an error.
    if (id != 0 && entry == nullptr) return unknownItem(invocation, id);
    // Other events, such as "opened", succeed without doing anything, and separators have no
    // action to run.
    if (entry != nullptr && entry->action && std::string_view(event) == "clicked") entry->action();
    return g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Unknown ids are gathered into idErrors. The call fails only when there were events and none
  // named a known item. Example: clicks on a known entry 2 and an unknown 99 run entry 2's action
  // and reply [99]; 99 alone gives an error; an empty list gives an empty reply.
  if (name == "EventGroup") {
    GVariantIter* events;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id;
    const char* event;
    bool any = false, known = false;
    std::vector<const MenuEntry*> clicked;
    while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
      any = true;
      const MenuEntry* entry = self->find(id);
      if (id != 0 && entry == nullptr) {
        g_variant_builder_add(&errors, "i", id);
        continue;
      }
      known = true;
      if (entry != nullptr && entry->action && std::string_view(event) == "clicked")
        clicked.push_back(entry);
    }
    g_variant_iter_free(events);
    if (any && !known) {
      g_variant_builder_clear(&errors);
      return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                   G_DBUS_ERROR_INVALID_ARGS, "no such menu items");
    }
    // Actions run only after the whole group has been checked, so a group that fails runs none of
    // them.
    for (const MenuEntry* entry : clicked) entry->action();
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
  }
  if (name == "AboutToShow") {
    gint32 id;
    g_variant_get(parameters, "(i)", &id);
    if (id != 0 && self->find(id) == nullptr) return unknownItem(invocation, id);
    // The menu never changes, so no update is ever needed.
    return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  }
  if (name == "AboutToShowGroup") {
    GVariantIter* ids;
    g_variant_get(parameters, "(ai)", &ids);
    GVariantBuilder updates, errors;
    g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id;
    // updatesNeeded stays empty; only unknown non-root ids are reported.
    while (g_variant_iter_next(ids, "i", &id))
      if (id != 0 && self->find(id) == nullptr) g_variant_builder_add(&errors, "i", id);
    g_variant_iter_free(ids);
    return g_dbus_method_invocation_return_value(invocation,
                                                 g_variant_new("(aiai)", &updates, &errors));
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "no method %s", method);
}

// Fixed values for the menu object's own properties; IconThemePath is an empty string list.
GVariant* DbusMenu::onGetProperty(GDBusConnection*, const char*, const char*, const char*,
                                  const char* property, GError** error, gpointer) {
  std::string_view name = property;
  if (name == "Version") return g_variant_new_uint32(3);
  if (name == "TextDirection") return g_variant_new_string("ltr");
  if (name == "Status") return g_variant_new_string("normal");
  if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

}  // namespace qm::shell
