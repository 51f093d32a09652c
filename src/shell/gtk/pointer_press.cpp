#include "shell/gtk/context.hpp"

#include <vector>

namespace mirevolt::shell {

namespace {

// WebKit holds a mouse event until the page has answered the one before it, but sends keys on
// their own: under a busy page the keys typed right after a click would reach the page before
// the click and go to the terminal that had the focus. Keys that follow a press wait here until
// the page says it has the press ("window.pointer_seen"); keys before it were already sent and
// stay with the terminal they were typed into.
constexpr guint kHoldAtMostMs = 1000;
constexpr size_t kMaxHeldKeys = 512;

struct HeldKeys {
  bool holding = false;
  bool replaying = false;
  guint timeout = 0;
  std::vector<GdkEvent*> events;
};
HeldKeys g_held;

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer) {
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  g_held.holding = true;
  if (g_held.timeout) g_source_remove(g_held.timeout);
  // A page that never answers (not ours, or gone) holds no key for longer than this.
  g_held.timeout = g_timeout_add(
      kHoldAtMostMs,
      [](gpointer) -> gboolean {
        g_held.timeout = 0;
        release_held_keys();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  return FALSE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer) {
  if (!g_held.holding || g_held.replaying) return FALSE;
  g_held.events.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  if (g_held.events.size() >= kMaxHeldKeys) release_held_keys();
  return TRUE;
}

} // namespace

void release_held_keys() {
  g_held.holding = false;
  if (g_held.timeout) g_source_remove(g_held.timeout);
  g_held.timeout = 0;
  std::vector<GdkEvent*> events;
  events.swap(g_held.events);
  GtkWidget* view = ctx().view ? GTK_WIDGET(ctx().view) : nullptr;
  g_held.replaying = true;
  for (GdkEvent* event : events) {
    if (view) gtk_widget_event(view, event);
    gdk_event_free(event);
  }
  g_held.replaying = false;
}

void install_pointer_press(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  g_signal_connect(widget, "button-press-event", G_CALLBACK(on_press), nullptr);
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(widget, "key-release-event", G_CALLBACK(on_key), nullptr);
}

} // namespace mirevolt::shell
