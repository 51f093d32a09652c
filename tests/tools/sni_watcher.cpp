// A tray host for the window tests: owns org.kde.StatusNotifierWatcher on the session bus and
// prints "ready", then "registered {service}" for each item that registers.
#include "shell/status_notifier.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Introspection data for the single interface served. on_bus registers interfaces[0], so this
// interface must stay the first in the node.
constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg name="service" type="s"/></signal>
  </interface>
</node>)XML";

// Names in arrival order, with duplicates kept: an item that registers twice is listed twice in
// RegisteredStatusNotifierItems.
std::vector<std::string> g_items;

// Only RegisterStatusNotifierItem records anything. Every method, RegisterStatusNotifierHost
// included, gets an empty reply.
void call_method(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
                 const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                 gpointer) {
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // A service argument that starts with '/' is an object path rather than a bus name, so the
    // caller's unique name is recorded instead.
    std::string name = service && service[0] != '/' ? service : sender;
    g_items.push_back(name);
    std::printf("registered %s\n", name.c_str());
    // Flushed at once so a reader sees each line when it is printed, not when a buffer fills.
    std::fflush(stdout);
    // A null destination broadcasts the signal to every listener.
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", name.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Any property other than the two named falls through to the registered names, returned as an
// array of strings.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer) {
  std::string_view n(name);
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& item : g_items)
    g_variant_builder_add(&b, "s", item.c_str());
  return g_variant_builder_end(&b);
}

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // No set_property handler, matching the read-only access declared in kXml.
  static const GDBusInterfaceVTable vtable = {call_method, get_property, nullptr, {}};
  g_dbus_connection_register_object(bus, std::string(mirevolt::shell::kWatcherPath).c_str(),
                                    node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(node);
}

// GLib calls the bus-acquired handler before the name-acquired one, so the object is already
// registered when ready is printed.
void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

// Failing to get the name, or losing it later, stops the loop; main then returns 1.
void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
  std::fprintf(stderr, "sni_watcher: cannot own the watcher name\n");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

} // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, std::string(mirevolt::shell::kWatcherName).c_str(),
                 G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name, on_lost, loop, nullptr);
  g_main_loop_run(loop);
  // The loop ends only through on_lost, so reaching this line is always a failure.
  return 1;
}
