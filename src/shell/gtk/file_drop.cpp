/*
 * Turns files dragged in from other applications into window events sent through the app handle:
 * motion becomes drag-over, a real exit becomes drag-leave, and a drop becomes drag-drop with the
 * local paths. Drags with a source widget in this process, or with no URI-list target, return
 * FALSE or fall through so WebKit handles them. All handlers share the one global DropState.
 * Motion reports only changed positions. A leave is deferred so the drop that follows can cancel
 * it. The drop requests the data and marks the request, so on_data claims only deliveries this
 * handler asked for.
 */
#include "app/app_handle.hpp"
#include "shell/gtk/context.hpp"

namespace mirevolt::shell {

namespace {

// Files dragged in from other applications become window events; drags that start inside
// the page (panel reordering, text) are left to WebKit.
struct DropState {
  // Set by on_drop and cleared by on_data, so a drag-data-received that WebKit requested itself is
  // left to WebKit.
  bool requested = false; // data asked for by our drop handler
  // Idle source id of a deferred leave, 0 when none; a motion or drop cancels it.
  guint pending_leave = 0;
  // Last position reported; a leave or drop resets it to -1, so the next motion always reports.
  int x = 0;
  int y = 0;
};
DropState g_drop;

// A drag with a source widget started inside this process; otherwise it counts only when one
// offered target is text/uri-list.
bool is_external_file_drag(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next) {
    // gdk_atom_name returns a newly allocated string, freed before the check returns.
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
    bool uris = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uris) return true;
  }
  return false;
}

void emit_window_event(std::string_view name, const json& payload) {
  if (auto app = ctx().setup.state->app_handle.copy()) emit_logged(*app, name, payload);
}

json position(int x, int y) {
  return json{{"x", x}, {"y", y}};
}

void cancel_pending_leave() {
  if (g_drop.pending_leave) g_source_remove(g_drop.pending_leave);
  g_drop.pending_leave = 0;
}

gboolean on_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                   gpointer) {
  if (!is_external_file_drag(context)) return FALSE;
  cancel_pending_leave();
  // Tells the source a copy is accepted at this point; it is done on each motion event.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (x != g_drop.x || y != g_drop.y) {
    g_drop.x = x;
    g_drop.y = y;
    emit_window_event("mirevolt://drag-over", json{{"position", position(x, y)}});
  }
  (void)widget;
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  if (!is_external_file_drag(context)) return;
  // Keeps WebKit's own leave handling from running for a drag it never took.
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK reports a leave just before every drop: send it only when no drop follows.
  cancel_pending_leave();
  // A motion or drop in the same main loop turn removes this source first, so the app hears of a
  // leave only when no drop followed.
  g_drop.pending_leave = g_idle_add(
      [](gpointer) -> gboolean {
        g_drop.pending_leave = 0;
        g_drop.x = g_drop.y = -1;
        emit_window_event("mirevolt://drag-leave", json::object());
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer) {
  if (!is_external_file_drag(context)) return FALSE;
  cancel_pending_leave();
  g_drop.requested = true;
  g_drop.x = x;
  g_drop.y = y;
  // The paths arrive later in on_data, which reads the drop position kept in g_drop.
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
             guint time, gpointer) {
  if (!g_drop.requested) return;
  g_drop.requested = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  json paths = json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(utf8_path(file));
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  // The drop succeeds only with at least one path; the drop event is still sent with empty paths.
  gtk_drag_finish(context, !paths.empty(), FALSE, time);
  emit_window_event("mirevolt://drag-drop",
                    json{{"position", position(g_drop.x, g_drop.y)}, {"paths", paths}});
  g_drop.x = g_drop.y = -1;
}

} // namespace

void install_file_drop(WebKitWebView* view) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), nullptr);
}

} // namespace mirevolt::shell
