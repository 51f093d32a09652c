#include "shell/gtk/context.hpp"

namespace mirevolt::shell {

namespace {

// WebKit holds a mouse event until the page has answered the one before, but sends a key at
// once: under a busy page a key typed right after a click reaches the page before the click
// does. The page hears of each press here first, in order with the keys that follow it, and
// moves its focus then.
gboolean on_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "x", g_variant_new_double(event->x));
  g_variant_builder_add(&args, "{sv}", "y", g_variant_new_double(event->y));
  GVariant* value = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(widget),
      "const ipc = window.__MIREVOLT_IPC__; if (ipc && ipc.pointerPress) ipc.pointerPress(x, y);",
      -1, value, nullptr, nullptr, nullptr, nullptr, nullptr);
  g_variant_unref(value);
  return FALSE;
}

} // namespace

void install_pointer_press(WebKitWebView* view) {
  gtk_widget_add_events(GTK_WIDGET(view), GDK_BUTTON_PRESS_MASK);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
}

} // namespace mirevolt::shell
