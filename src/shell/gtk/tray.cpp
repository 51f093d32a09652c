/*
 * Publishes the tray icon as a StatusNotifierItem on the session bus, with the GTK menu exported
 * over dbusmenu. build_tray first checks that the icon loads, then connects to the bus and fills
 * the one global g_tray with the menu, tooltip and pixmaps. It registers the item object and the
 * menu server, then watches for the watcher name. When the watcher appears, the item registers
 * itself, and ctx().tray_host records whether a host accepted it. Property reads, clicks and menu
 * choices all read g_tray, and actions go through tray_actions to the shared tray logic.
 */
#include "app/tray_tooltip.hpp"
#include "shell/gtk/context.hpp"
#include "shell/gtk/icons.hpp"
#include "shell/status_notifier.hpp"
#include "shell/tray_logic.hpp"

#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include <cstdio>

namespace mirevolt::shell {

namespace {

// Hands the shared tray logic the shell's window and exit functions. emit sends only while the
// state yields an app handle, so events raised before the app is set up are dropped.
TrayActions tray_actions() {
  TrayActions a;
  a.show_main_window = show_main_window;
  a.exit_orderly = exit_orderly;
  a.emit = [](std::string_view event, const json& payload) {
    if (auto app = ctx().setup.state->app_handle.copy()) emit_logged(*app, event, payload);
  };
  return a;
}

// build_menu attached the entry's id to the GTK item; an item without one is handled as an empty
// id.
void on_menu_item(GtkMenuItem* item, gpointer) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tray-id"));
  handle_tray_menu(*ctx().setup.state, tray_actions(), id ? id : "");
}

// The item on the session bus; lives as long as the process.
struct StatusNotifier {
  GDBusConnection* bus = nullptr;
  GtkWidget* menu = nullptr;
  DbusmenuServer* menu_server = nullptr;
  std::string tooltip;
  // Built once and held for the process, so each IconPixmap read hands out one more reference to
  // the same value.
  GVariant* pixmaps = nullptr; // a(iiay), held
};
// Set by build_tray before the bus object is registered, which is what lets get_property and
// call_method dereference it without a check.
StatusNotifier* g_tray = nullptr;

// A size whose pixbuf fails to load is skipped, so the array can hold fewer than six (width,
// height, bytes) entries.
GVariant* icon_pixmaps() {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {16, 24, 32, 48, 64, 128}) {
    GdkPixbuf* p = icon_pixbuf(size);
    if (!p) continue;
    std::string argb =
        argb_pixels(gdk_pixbuf_get_pixels(p), gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p),
                    gdk_pixbuf_get_rowstride(p), gdk_pixbuf_get_has_alpha(p));
    // g_variant_new_fixed_array copies the bytes, so argb can go out of scope at the end of the
    // iteration.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&b, "(ii@ay)", gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p), bytes);
    g_object_unref(p);
  }
  // ref_sink turns the floating result into the reference that StatusNotifier::pixmaps keeps.
  return g_variant_ref_sink(g_variant_builder_end(&b));
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError** error, gpointer) {
  std::string_view n(name);
  auto& t = *g_tray;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string("mirevolt");
  if (n == "Title") return g_variant_new_string(t.tooltip.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName") return g_variant_new_string("");
  // GDBus takes ownership of what is returned; without this extra reference, the first read would
  // free the shared pixmaps.
  if (n == "IconPixmap") return g_variant_ref(t.pixmaps); // the bus takes a reference
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         t.tooltip.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(std::string(kMenuPath).c_str());
  // Any name not listed above is answered with the standard unknown-property error.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return nullptr;
}

// A left click maps to Activate and a middle click to SecondaryActivate. Every method, including
// an unknown one, gets an empty reply.
void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  std::string_view m(method);
  if (m == "Activate") {
    handle_tray_icon(tray_actions(), {TrayClick::Single, TrayButton::Left, true});
  } else if (m == "SecondaryActivate") {
    handle_tray_icon(tray_actions(), {TrayClick::Single, TrayButton::Middle, true});
  } else if (m == "ContextMenu") {
    gtk_menu_popup_at_pointer(GTK_MENU(g_tray->menu), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// These signals carry no arguments, so a host reads the new values back through get_property.
void emit_item_signal(const char* name) {
  if (!g_tray || !g_tray->bus) return;
  g_dbus_connection_emit_signal(g_tray->bus, nullptr, std::string(kItemPath).c_str(),
                                std::string(kItemInterface).c_str(), name, nullptr, nullptr);
}

void set_tooltip(const std::string& text) {
  // Unchanged text emits nothing, so repeated updates do not send signals on the bus.
  if (!g_tray || g_tray->tooltip == text) return;
  g_tray->tooltip = text;
  emit_item_signal("NewTitle");
  emit_item_signal("NewToolTip");
}

// tray_host decides whether closing the window hides it or quits (see on_delete in window.cpp).
void on_registered(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (!reply) {
    std::fprintf(stderr, "mirevolt: the tray host refused the icon: %s\n", error->message);
    g_error_free(error);
    ctx().tray_host = false;
    return;
  }
  g_variant_unref(reply);
  ctx().tray_host = true;
}

// Registers with the watcher's current owner, naming this connection's unique name as the item.
// This runs again whenever the watcher reappears, so a restarted host gets the item again.
void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer) {
  g_dbus_connection_call(bus, owner, std::string(kWatcherPath).c_str(),
                         std::string(kWatcherInterface).c_str(), "RegisterStatusNotifierItem",
                         g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_registered, nullptr);
}

// With no watcher there is no icon to bring the window back, so closing the window has to quit.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  ctx().tray_host = false;
}

// An entry with an empty id becomes a separator; every other entry becomes a labelled item wired
// to on_menu_item.
GtkWidget* build_menu() {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayMenuEntry& entry : kTrayMenu) {
    GtkWidget* item;
    if (entry.id.empty()) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_label(std::string(entry.text).c_str());
      g_object_set_data(G_OBJECT(item), "tray-id", const_cast<char*>(entry.id.data()));
      g_signal_connect(item, "activate", G_CALLBACK(on_menu_item), nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  // The menu has no parent container, so ref_sink keeps it alive for g_tray.
  return g_object_ref_sink(menu);
}

} // namespace

// Quitting from elsewhere takes exactly the path of the tray menu's "quit" entry.
void request_quit() {
  handle_tray_menu(*ctx().setup.state, tray_actions(), "quit");
}

Status build_tray(AppState&) {
  // The icon is loaded only to check that it exists. This failure aborts setup, whereas a missing
  // session bus below does not.
  GdkPixbuf* image = icon_pixbuf(256);
  if (!image) return failure("failed to load tray icon");
  g_object_unref(image);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    // A desktop without a session bus still gets its window; closing it then quits.
    std::fprintf(stderr, "mirevolt: no tray: %s\n", error->message);
    g_error_free(error);
    return {};
  }
  auto* tray = new StatusNotifier;
  tray->bus = bus;
  tray->menu = build_menu();
  tray->tooltip = tray_tooltip_text({});
  tray->pixmaps = icon_pixmaps();
  g_tray = tray;

  GDBusNodeInfo* node =
      g_dbus_node_info_new_for_xml(std::string(status_notifier_item_xml()).c_str(), &error);
  if (!node) {
    std::string text = std::string("failed to create the tray icon: ") + error->message;
    g_error_free(error);
    return failure(std::move(text));
  }
  // There is no set_property slot, so callers cannot write any property.
  static const GDBusInterfaceVTable vtable = {call_method, get_property, nullptr, {}};
  guint id = g_dbus_connection_register_object(
      bus, std::string(kItemPath).c_str(), node->interfaces[0], &vtable, nullptr, nullptr, &error);
  // The registration keeps its own reference to the interface info, so the node can be released
  // here.
  g_dbus_node_info_unref(node);
  if (!id) {
    std::string text = std::string("failed to create the tray icon: ") + error->message;
    g_error_free(error);
    return failure(std::move(text));
  }
  tray->menu_server = dbusmenu_server_new(std::string(kMenuPath).c_str());
  // The dbusmenu tree mirrors the GTK menu, so a host's menu click reaches on_menu_item through
  // the GTK item.
  DbusmenuMenuitem* root = dbusmenu_gtk_parse_menu_structure(tray->menu);
  dbusmenu_server_set_root(tray->menu_server, root);
  g_object_unref(root);

  // This is only reached when the item exists; without a session bus no tooltip setter is
  // installed.
  ctx().set_tray_tooltip = set_tooltip;
  // Fires on_watcher_appeared at once if the name already has an owner, and again after each
  // restart of the watcher.
  g_bus_watch_name_on_connection(bus, std::string(kWatcherName).c_str(),
                                 G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                 on_watcher_vanished, nullptr, nullptr);
  return {};
}

} // namespace mirevolt::shell
