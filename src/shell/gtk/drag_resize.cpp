/*
 * Gives the undecorated window resize borders and move-drag support through the web view's pointer
 * events. Motion over a 5-pixel band along the edges shows a resize cursor and hides the pointer
 * from the page, and a primary press there starts a resize. Any other press is stored in the
 * shared context so the page's start_dragging command can begin a move from it; a release clears
 * it.
 */
#include "shell/gtk/context.hpp"

namespace mirevolt::shell {

namespace {

// Width of the band along the window's edges that resizes the undecorated window.
constexpr double kEdge = 5.0;

struct EdgeCursor {
  GdkWindowEdge edge;
  const char* cursor;
};

// No edge when the window is gone, maximized or not resizable. Corners are tested before sides: in
// an 800x600 view, (2,2) is north-west and (400,597) is south, since 597 >= 595.
std::optional<EdgeCursor> edge_at(GtkWidget* widget, double x, double y) {
  GtkWindow* window = ctx().window;
  if (!window || gtk_window_is_maximized(window) || !gtk_window_get_resizable(window))
    return std::nullopt;
  int w = gtk_widget_get_allocated_width(widget);
  int h = gtk_widget_get_allocated_height(widget);
  bool left = x < kEdge, right = x >= w - kEdge, top = y < kEdge, bottom = y >= h - kEdge;
  if (top && left) return EdgeCursor{GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"};
  if (top && right) return EdgeCursor{GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"};
  if (bottom && left) return EdgeCursor{GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"};
  if (bottom && right) return EdgeCursor{GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"};
  if (top) return EdgeCursor{GDK_WINDOW_EDGE_NORTH, "n-resize"};
  if (bottom) return EdgeCursor{GDK_WINDOW_EDGE_SOUTH, "s-resize"};
  if (left) return EdgeCursor{GDK_WINDOW_EDGE_WEST, "w-resize"};
  if (right) return EdgeCursor{GDK_WINDOW_EDGE_EAST, "e-resize"};
  return std::nullopt;
}

// Tracks whether the resize cursor was set, so leaving the border resets the cursor once instead
// of on every motion.
bool g_cursor_set = false;

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer) {
  auto edge = edge_at(widget, event->x, event->y);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (edge) {
    GdkCursor* cursor = gdk_cursor_new_from_name(gtk_widget_get_display(widget), edge->cursor);
    gdk_window_set_cursor(gdk_window, cursor);
    // The cursor may be null when the display has none of that name; the window then shows the
    // default cursor.
    if (cursor) g_object_unref(cursor);
    g_cursor_set = true;
    return TRUE; // the page does not see the pointer on the border
  }
  if (g_cursor_set) {
    gdk_window_set_cursor(gdk_window, nullptr);
    g_cursor_set = false;
  }
  return FALSE;
}

gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  auto& c = ctx();
  // Double and triple press events pass through untouched and do not overwrite the stored press.
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  if (event->button == GDK_BUTTON_PRIMARY && c.window) {
    if (auto edge = edge_at(widget, event->x, event->y)) {
      gtk_window_begin_resize_drag(c.window, edge->edge, event->button,
                                   static_cast<gint>(event->x_root),
                                   static_cast<gint>(event->y_root), event->time);
      return TRUE;
    }
  }
  // Kept for the drag region: the page asks to move the window right after this press.
  c.last_press = {true, event->button, static_cast<gint>(event->x_root),
                  static_cast<gint>(event->y_root), event->time};
  // FALSE lets the page receive the press as well.
  return FALSE;
}

gboolean on_release(GtkWidget*, GdkEventButton*, gpointer) {
  // Clearing on release makes a start_dragging request that comes after the button is up fail.
  ctx().last_press.valid = false;
  return FALSE;
}

} // namespace

void install_drag_and_resize(GtkWindow*, WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  gtk_widget_add_events(widget,
                        GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
  g_signal_connect(widget, "motion-notify-event", G_CALLBACK(on_motion), nullptr);
  g_signal_connect(widget, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(widget, "button-release-event", G_CALLBACK(on_release), nullptr);
}

} // namespace mirevolt::shell
