/*
 * Stands in for a tray host on the session bus. The constructor starts a BusThread whose run()
 * registers a StatusNotifierWatcher object, claims its well-known name and blocks until that name
 * is owned. Method calls arrive on that thread through onMethodCall, which records item service
 * names under mu_ and wakes waiters on changed_; items() and waitForItem() read them from the
 * test's thread. busProperty and menuLabels are synchronous client calls on the shared
 * sessionBus() connection, each with a 10-second timeout.
 */
#include "shell/tests/fake_watcher.h"

#include <stdexcept>

namespace qm::shell::testing {
namespace {

constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

GDBusConnection* sessionBus() {
  // One connection for the whole test process, never let go.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // The static is set once, so a failed connection stays null and every later call throws again
  // rather than retrying.
  if (bus == nullptr) throw std::runtime_error("no session bus");
  return bus;
}

FakeWatcher::FakeWatcher() {
  thread_.start([this](GMainLoop* loop) { run(loop); });
  std::unique_lock lock(mu_);
  // The predicate is checked under mu_, so a name acquired before the wait starts is still seen;
  // after 20 s without it, construction fails by throwing.
  if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return ready_; }))
    throw std::runtime_error("the fake watcher did not get its name");
}

FakeWatcher::~FakeWatcher() { thread_.stop(); }

void FakeWatcher::run(GMainLoop* loop) {
  GDBusConnection* bus = sessionBus();
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {onMethodCall, nullptr, nullptr, {}};
  guint object = g_dbus_connection_register_object(
      bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
  // The node can go right away because the registration keeps its own reference to the interface
  // info.
  g_dbus_node_info_unref(node);
  guint name = g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const char*, gpointer self) {
        auto* w = static_cast<FakeWatcher*>(self);
        std::lock_guard lock(w->mu_);
        w->ready_ = true;
        w->changed_.notify_all();
      },
      nullptr, this, nullptr);
  // Only after the loop returns is the name given up and then the object; the flush pushes out
  // pending messages before run() ends.
  g_main_loop_run(loop);
  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void FakeWatcher::onMethodCall(GDBusConnection* bus, const char*, const char*, const char*,
                               const char* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeWatcher*>(data);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const char* service;
    // "&s" borrows the string from parameters, so it is copied into items_ and used for the signal
    // before the invocation returns.
    g_variant_get(parameters, "(&s)", &service);
    {
      std::lock_guard lock(self->mu_);
      self->items_.push_back(service);
      self->changed_.notify_all();
    }
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service), nullptr);
  }
  // Every method, RegisterStatusNotifierHost included, gets an empty reply so the caller is never
  // left waiting.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

std::vector<std::string> FakeWatcher::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

bool FakeWatcher::waitForItem(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // True as soon as any item is recorded, even one recorded before the call; false once the limit
  // passes with none.
  return changed_.wait_for(lock, limit, [&] { return !items_.empty(); });
}

GVariant* busProperty(const std::string& service, const char* path, const char* interface,
                      const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      sessionBus(), service.c_str(), path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000,
      nullptr, nullptr);
  // Null on any failure, including a reply that is not a single variant, since the expected type
  // "(v)" is given.
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::vector<std::string> menuLabels(const std::string& service, const char* path) {
  GVariant* reply = g_dbus_connection_call_sync(
      sessionBus(), service.c_str(), path, "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  std::vector<std::string> labels;
  if (reply == nullptr) return labels;
  GVariant* children = nullptr;
  // Revision, root id and root properties are skipped; only the root's direct children are read.
  g_variant_get(reply, "(u(ia{sv}@av))", nullptr, nullptr, nullptr, &children);
  GVariantIter iter;
  GVariant* child;
  g_variant_iter_init(&iter, children);
  while (g_variant_iter_next(&iter, "v", &child)) {
    // Each child is (ia{sv}av); element 1 is its property dictionary.
    GVariant* props = g_variant_get_child_value(child, 1);
    const char* text = nullptr;
    const char* type = nullptr;
    g_variant_lookup(props, "label", "&s", &text);
    g_variant_lookup(props, "type", "&s", &type);
    // A separator becomes "-", a missing label "?": children labelled "Show Window", a separator,
    // then "Quit" give {"Show Window", "-", "Quit"}.
    labels.push_back(type != nullptr && std::string(type) == "separator" ? "-" : text ? text : "?");
    g_variant_unref(props);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(reply);
  return labels;
}

}  // namespace qm::shell::testing
